// Records that cross the command boundary, with the member names the native side writes.

/** Only its arrival is used by the page. */
export type RemoteConfig = Record<string, unknown>;

export interface UpdateInfo {
  latest: string;
  date?: string | null;
  description?: string | null;
  website?: string | null;
  url?: string | null;
}

export interface UpdateStatus {
  info: UpdateInfo | null;
  blocked: boolean;
  current?: string;
  oneClick: boolean;
  downloadPage?: string | null;
}

export interface UpdateProgress {
  downloaded: number;
  total: number | null;
}

export interface LegacyConfigInfo {
  path: string;
  size: number;
}

export interface TimestampServer {
  name: string;
  address: string;
}

export interface UserInfo {
  id: number;
  name: string;
  key: string;
  accountFrom: string | null;
  accountEnd: string | null;
  signCount: number;
}

export interface CertNotice {
  title?: string;
  content?: string;
  level: string;
  probability: number;
}

export interface Cert {
  id: number;
  fullName?: string;
  brand?: string;
  thumbprint?: string;
  loginEmail?: string;
  status?: string;
  notice?: CertNotice[];
  notBefore?: string;
  notAfter?: string;
  allowFormats?: string[];
}

export interface InputFile {
  name: string;
  path: string;
}

export interface SignOption {
  sha1: boolean;
  sha256: boolean;
  sha384: boolean;
  sha512: boolean;
  append: boolean;
}

export type TimestampMode =
  | { mode: 'auto' }
  | { mode: 'none' }
  | { mode: 'server'; address: string }
  | { mode: 'cloud'; server: string };

export type SignStage =
  | 'digest'
  | 'sign'
  | 'timestamp'
  | 'write'
  | 'verify'
  | 'notarize'
  | 'staple'
  | 'done'
  | 'failed';

export interface SignTimings {
  local_ms: number;
  cloud_ms: number;
  timestamp_ms: number;
  notarize_ms: number;
  total_ms: number;
  cloud_timestamp: boolean;
}

export type VerifyReport = Record<string, unknown>;

export interface SignResult {
  ok: boolean;
  record_id: number | null;
  not_upload_reason: string | null;
  file: string;
  error: string | null;
  code: string | null;
  verification: VerifyReport | null;
  timings: SignTimings | null;
  notarize_error?: string;
}

export interface SignProgressPayload {
  runId: string;
  file: string;
  stage: SignStage;
  label: string;
  detail: string | null;
  timings: SignTimings | null;
  error: string | null;
}

/** How a sign run ended: its answer, or the one error that failed the whole run. */
export interface SignRunEnded {
  runId: string;
  results?: SignResult[];
  error?: string;
}

/** A run the program kept: its files as listed, the last progress of each file that reported, its end. */
export interface SignRunRecord {
  runId: string;
  files: string[];
  progress: SignProgressPayload[];
  ended: SignRunEnded | null;
}

/** The runs the program kept, and the finished files of the runs it let go, counted by outcome. */
export interface SignRunsKept {
  runs: SignRunRecord[];
  earlier: { success: number; fail: number };
}

export interface UserSoft {
  id: number;
  userId: number;
  parentId: number;
  status: string;
  createAt?: string | null;
  fileSize: number;
  fileName: string;
  vtResult?: number | null;
  signCount: number;
  lastSignTime?: string | null;
  fileFormat: string;
  freeUpload: boolean;
  userNote: string;
}

export interface UserSoftReview {
  id: number;
  userId: number;
  status: string;
  createdAt?: string | null;
  description: string;
  website: string;
  targetId: number;
  parentId: number;
  fileName: string;
  fileSize: number;
  fileLink: string;
  fileFormat: string;
  scode: string;
  scodeV2: string;
  scodeV3: string;
  reviewType: string;
  fileDetection: string;
  innerFiles: string[];
  rejectReason?: string | null;
}

export interface UploadReviewResult {
  fileLink: string;
  fileName: string;
  fileSize: number;
  fileFormat: string;
  scode: string;
  scodeV2: string;
  scodeV3: string;
}

/** The arguments of `submit_software_review`, sent at the top level of the call. */
export interface SoftwareReviewSubmission extends UploadReviewResult {
  targetId: number;
  parentId: number;
  description: string;
  website: string;
  reviewType: string;
  fileDetection: string;
  innerFiles: string[];
}

export type SizeKind = 'exact' | 'stored' | 'unknown';
export type InstallerFileKind = 'exe' | 'dll' | 'other';

export interface InstallerFile {
  id: string;
  path: string;
  size: number;
  sizeKind: SizeKind;
  compressed: boolean;
  modified: number | null;
  extractable: boolean;
  note: string | null;
  runtimePath: boolean;
  duplicate: boolean;
  shared: boolean;
  kind: InstallerFileKind;
}

export interface InstallerListing {
  kind: 'inno' | 'nsis';
  format: string;
  version: string;
  compression: string;
  solid: boolean;
  appName: string | null;
  fileCount: number;
  totalSize: number;
  totalSizeKind: SizeKind;
  warnings: string[];
  files: InstallerFile[];
  sourcePath: string;
  sourceSize: number;
}
