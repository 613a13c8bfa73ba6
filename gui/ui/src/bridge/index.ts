export * from './commands';
export * from './shell';
export * from './types';
export { errorText, listen, type TarvokHost, type Unlisten } from './host';
