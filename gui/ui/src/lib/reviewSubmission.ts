// The arguments of `submit_software_review` for each way through the review wizard.
import type { InstallerListing, SoftwareReviewSubmission, UploadReviewResult } from '../bridge/types';
import { selectedPaths } from './listing';

export type SoftwareType = 'new' | 'rereview' | 'unknown';
export type InstallerAnswer = 'yes' | 'no' | 'unknown';

export const REREVIEW_UNKNOWN_TARGET = '需要重新审核，但我不清楚目标条目';
export const NOT_INSTALLER_UNKNOWN_PARENT = '文件不是安装包 且 安装包不在已有软件列表';

/**
 * Which choice submits: "我不清楚" on the software type, "这是安装包" or "我不清楚" on the unrecognised
 * step, or the "提交审核" button of the inner-file and entry steps.
 */
export type SubmitRoute = 'typeUnknown' | 'userInstaller' | 'userUnknown' | 'button';

export interface WizardChoices {
  upload: UploadReviewResult;
  softwareType: SoftwareType | null;
  installerAnswer: InstallerAnswer | null;
  /** The listing of a successful parse of the uploaded file, else null. */
  listing: InstallerListing | null;
  selection: ReadonlySet<string>;
  chosenEntry: string;
  dontKnow: boolean;
  description: string;
  website: string;
}

type Row = Pick<SoftwareReviewSubmission, 'reviewType' | 'fileDetection' | 'targetId' | 'parentId' | 'innerFiles'> & {
  prefix: string | null;
};

function row(c: WizardChoices, route: SubmitRoute): Row {
  const none = { targetId: 0, parentId: 0, innerFiles: [], prefix: null };
  const entryId = c.dontKnow ? 0 : Number.parseInt(c.chosenEntry, 10) || 0;
  switch (route) {
    case 'typeUnknown':
      return { ...none, reviewType: 'user_dont_know', fileDetection: 'user_dont_know' };
    case 'userInstaller':
      return { ...none, reviewType: 'create_new', fileDetection: 'user_select_installer' };
    case 'userUnknown':
      return { ...none, reviewType: 'create_new', fileDetection: 'user_dont_know' };
    case 'button':
      break;
  }
  if (c.softwareType === 'rereview') {
    return {
      ...none,
      reviewType: 'rereview',
      fileDetection: 'user_dont_know',
      targetId: entryId,
      prefix: c.dontKnow ? REREVIEW_UNKNOWN_TARGET : null,
    };
  }
  if (c.softwareType === 'new' && c.installerAnswer === 'no') {
    return {
      ...none,
      reviewType: 'create_new',
      fileDetection: 'user_select_not_installer',
      parentId: entryId,
      prefix: c.dontKnow ? NOT_INSTALLER_UNKNOWN_PARENT : null,
    };
  }
  if (c.softwareType === 'new' && c.installerAnswer === 'yes' && c.listing) {
    return {
      ...none,
      reviewType: 'create_new',
      fileDetection: c.listing.kind === 'nsis' ? 'auto_nsis' : 'auto_inno',
      innerFiles: selectedPaths(c.listing, c.selection),
    };
  }
  return {
    ...none,
    reviewType: c.softwareType === 'new' ? 'create_new' : 'user_dont_know',
    fileDetection: 'user_dont_know',
  };
}

export function buildSubmission(c: WizardChoices, route: SubmitRoute): SoftwareReviewSubmission {
  const { prefix, ...fields } = row(c, route);
  const description =
    prefix === null ? c.description : c.description.trim() === '' ? prefix : `${prefix}\n${c.description}`;
  const u = c.upload;
  return {
    fileLink: u.fileLink,
    fileName: u.fileName,
    fileSize: u.fileSize,
    fileFormat: u.fileFormat,
    scode: u.scode,
    scodeV2: u.scodeV2,
    scodeV3: u.scodeV3,
    ...fields,
    description,
    website: c.website,
  };
}
