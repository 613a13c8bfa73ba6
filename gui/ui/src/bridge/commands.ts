// One binding per native command; each sends exactly these argument names.
import { invoke } from './host';
import type {
  Cert,
  InputFile,
  InstallerListing,
  LegacyConfigInfo,
  RemoteConfig,
  SignOption,
  SignResult,
  SignRunsKept,
  SoftwareReviewSubmission,
  TimestampMode,
  TimestampServer,
  UpdateStatus,
  UploadReviewResult,
  UserInfo,
  UserSoft,
  UserSoftReview,
} from './types';

export const initApp = () => invoke<RemoteConfig>('init_app');
export const checkUpdate = () => invoke<UpdateStatus>('check_update');
export const downloadUpdate = (url: string, version: string) => invoke<void>('download_update', { url, version });
export const installUpdate = () => invoke<void>('install_update');
export const openUrl = (url: string) => invoke<void>('open_url', { url });
export const quitApp = () => invoke<void>('quit_app');
export const closeSplash = () => invoke<void>('close_splash');

export const setAccount = (accountKey: string, network: string) =>
  invoke<void>('set_account', { accountKey, network });
export const probeAccount = (accountKey: string, network: string) =>
  invoke<UserInfo>('probe_account', { accountKey, network });
export const clearAccount = () => invoke<void>('clear_account');

export const getMyCerts = () => invoke<Cert[]>('get_my_certs');
export const getUserInfo = () => invoke<UserInfo>('get_user_info');
export const updateUserName = (name: string) => invoke<void>('update_user_name', { name });

export const verifyPassword = (password: string) => invoke<boolean>('verify_password', { password });
export const setSignPassword = (password: string) => invoke<void>('set_sign_password', { password });
export const getPwdStatus = () => invoke<string>('get_pwd_status');
export const getCachedPassword = () => invoke<string | null>('get_cached_password');

export const getTimestampServers = () => invoke<TimestampServer[]>('get_timestamp_servers');
export const expandPaths = (paths: string[]) => invoke<InputFile[]>('expand_paths', { paths });
export const signFilesCmd = (
  files: string[],
  option: SignOption,
  password: string,
  certId: number,
  timestampMode: TimestampMode,
  runId: string,
) => invoke<SignResult[]>('sign_files_cmd', { files, option, password, certId, timestampMode, runId });

export const signRuns = () => invoke<SignRunsKept>('sign_runs');

export const getMySoftware = () => invoke<UserSoft[]>('get_my_software');
export const updateMySoftNote = (id: number, note: string) => invoke<UserSoft>('update_my_soft_note', { id, note });
export const getMyReviews = () => invoke<UserSoftReview[]>('get_my_reviews');
export const cancelMyReview = (id: number) => invoke<UserSoftReview>('cancel_my_review', { id });
export const getSoftwareEntries = () => invoke<UserSoft[]>('get_software_entries');
export const uploadReview = (filePath: string) => invoke<UploadReviewResult>('upload_review', { filePath });
export const parseInstaller = (path: string) => invoke<InstallerListing>('parse_installer', { path });
export const submitSoftwareReview = (review: SoftwareReviewSubmission) =>
  invoke<unknown>('submit_software_review', {
    fileLink: review.fileLink,
    fileName: review.fileName,
    fileSize: review.fileSize,
    fileFormat: review.fileFormat,
    scode: review.scode,
    scodeV2: review.scodeV2,
    scodeV3: review.scodeV3,
    targetId: review.targetId,
    parentId: review.parentId,
    description: review.description,
    website: review.website,
    reviewType: review.reviewType,
    fileDetection: review.fileDetection,
    innerFiles: review.innerFiles,
  });

export const setLogLevel = (level: string) => invoke<void>('set_log_level', { level });
export const openLogDir = () => invoke<void>('open_log_dir');
export const getLegacyConfig = () => invoke<LegacyConfigInfo | null>('get_legacy_config');
export const deleteLegacyConfig = () => invoke<void>('delete_legacy_config');
export const getDataDir = () => invoke<string>('get_data_dir');
