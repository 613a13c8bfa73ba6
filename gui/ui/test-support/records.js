// Records as the native side answers them (installer listings, software entries, reviews), for the page's
// tests in jsdom and Chromium alike; each takes the fields a test cares about.

export function file(path, extra = {}) {
  const ext = path.toLowerCase().split('.').pop();
  return {
    id: `outer:${path}`,
    path,
    size: 100,
    sizeKind: 'exact',
    compressed: false,
    modified: null,
    extractable: true,
    note: null,
    runtimePath: false,
    duplicate: false,
    shared: false,
    kind: ext === 'exe' ? 'exe' : ext === 'dll' ? 'dll' : 'other',
    ...extra,
  };
}

export function listing(files, extra = {}) {
  return {
    kind: 'nsis',
    format: 'NSIS',
    version: 'NSIS 3',
    compression: 'lzma',
    solid: true,
    appName: null,
    fileCount: files.length,
    totalSize: 0,
    totalSizeKind: 'exact',
    warnings: [],
    files,
    sourcePath: '/w/setup.exe',
    sourceSize: 1000,
    ...extra,
  };
}


export function review(id, status, extra = {}) {
  return {
    id,
    userId: 1,
    status,
    createdAt: '2025-06-01T10:20:30Z',
    description: '',
    website: '',
    targetId: 0,
    parentId: 0,
    fileName: `r${id}.exe`,
    fileSize: 2048,
    fileLink: '',
    fileFormat: 'exe',
    scode: '',
    scodeV2: '',
    scodeV3: '',
    reviewType: 'create_new',
    fileDetection: 'auto_nsis',
    innerFiles: [],
    rejectReason: null,
    ...extra,
  };
}

export function soft(id, extra = {}) {
  return {
    id,
    userId: 1,
    parentId: 0,
    status: 'pass',
    createAt: '2025-01-02T03:04:05',
    fileSize: 1_048_576,
    fileName: `s${id}.exe`,
    vtResult: null,
    signCount: 4,
    lastSignTime: null,
    fileFormat: 'exe',
    freeUpload: false,
    userNote: '',
    ...extra,
  };
}
