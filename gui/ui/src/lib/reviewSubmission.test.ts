import { describe, expect, it } from 'vitest';
import type { UploadReviewResult } from '../bridge/types';
import { file, listing } from '../../test-support/records.js';
import { buildSubmission, type SubmitRoute, type WizardChoices } from './reviewSubmission';

const UPLOAD: UploadReviewResult = {
  fileLink: 'https://files.example/u/1',
  fileName: 'setup.exe',
  fileSize: 4096,
  fileFormat: 'exe',
  scode: 'aa',
  scodeV2: 'KERNEL32.ExitProcess',
  scodeV3: 'bb',
};

const NSIS = listing([file('App.exe'), file('sub/Tool.dll'), file('app.EXE'), file('x.txt')]);

function choices(extra: Partial<WizardChoices>): WizardChoices {
  return {
    upload: UPLOAD,
    softwareType: null,
    installerAnswer: null,
    listing: null,
    selection: new Set(),
    chosenEntry: '',
    dontKnow: false,
    description: '描述',
    website: 'https://a.example',
    ...extra,
  };
}

type Expected = [string, string, number, number, string[], string];

describe('review submission', () => {
  const cases: [string, SubmitRoute, Partial<WizardChoices>, Expected][] = [
    ['type unknown', 'typeUnknown', { softwareType: 'unknown' }, ['user_dont_know', 'user_dont_know', 0, 0, [], '描述']],
    [
      'recognised NSIS with a selection',
      'button',
      { softwareType: 'new', installerAnswer: 'yes', listing: NSIS, selection: new Set(['sub/tool.dll', 'app.exe']) },
      ['create_new', 'auto_nsis', 0, 0, ['App.exe', 'sub/Tool.dll'], '描述'],
    ],
    [
      'recognised Inno, nothing selected',
      'button',
      { softwareType: 'new', installerAnswer: 'yes', listing: { ...NSIS, kind: 'inno' } },
      ['create_new', 'auto_inno', 0, 0, [], '描述'],
    ],
    ['user says installer', 'userInstaller', { softwareType: 'new', installerAnswer: 'yes' }, ['create_new', 'user_select_installer', 0, 0, [], '描述']],
    ['user does not know', 'userUnknown', { softwareType: 'new', installerAnswer: 'unknown' }, ['create_new', 'user_dont_know', 0, 0, [], '描述']],
    [
      'not an installer, parent chosen',
      'button',
      { softwareType: 'new', installerAnswer: 'no', chosenEntry: '12' },
      ['create_new', 'user_select_not_installer', 0, 12, [], '描述'],
    ],
    [
      'not an installer, parent unknown',
      'button',
      { softwareType: 'new', installerAnswer: 'no', chosenEntry: '12', dontKnow: true },
      ['create_new', 'user_select_not_installer', 0, 0, [], '文件不是安装包 且 安装包不在已有软件列表\n描述'],
    ],
    ['rereview, target chosen', 'button', { softwareType: 'rereview', chosenEntry: '8' }, ['rereview', 'user_dont_know', 8, 0, [], '描述']],
    ['rereview, none chosen', 'button', { softwareType: 'rereview' }, ['rereview', 'user_dont_know', 0, 0, [], '描述']],
    [
      'rereview, target unknown, blank description',
      'button',
      { softwareType: 'rereview', dontKnow: true, description: '  \n ' },
      ['rereview', 'user_dont_know', 0, 0, [], '需要重新审核，但我不清楚目标条目'],
    ],
    [
      'new with answer yes but no listing',
      'button',
      { softwareType: 'new', installerAnswer: 'yes', selection: new Set(['app.exe']) },
      ['create_new', 'user_dont_know', 0, 0, [], '描述'],
    ],
  ];

  it.each(cases)('%s', (_name, route, extra, [reviewType, fileDetection, targetId, parentId, innerFiles, description]) => {
    expect(buildSubmission(choices(extra), route)).toEqual({
      ...UPLOAD,
      targetId,
      parentId,
      description,
      website: 'https://a.example',
      reviewType,
      fileDetection,
      innerFiles,
    });
  });
});
