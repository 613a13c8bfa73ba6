import type { InstallerFile, InstallerListing, UserSoft, UserSoftReview } from '../src/bridge/types';

export function file(path: string, extra?: Partial<InstallerFile>): InstallerFile;
export function listing(files: InstallerFile[], extra?: Partial<InstallerListing>): InstallerListing;
export function review(id: number, status: string, extra?: Partial<UserSoftReview>): UserSoftReview;
export function soft(id: number, extra?: Partial<UserSoft>): UserSoft;
