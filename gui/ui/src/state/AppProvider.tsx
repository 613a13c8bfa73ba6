// The one shared page state: boot sequence, accounts, settings and the service lists.
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useRef,
  useState,
  useSyncExternalStore,
  type ReactNode,
} from 'react';
import { useLatest } from '../hooks/useLatest';
import * as api from '../bridge/commands';
import { errorText, listen } from '../bridge/host';
import type { RemoteConfig, UserInfo, UserSoft, UserSoftReview } from '../bridge/types';
import {
  DEFAULT_LOG_LEVEL,
  DEFAULT_NETWORK,
  KEYS,
  SWITCHES,
  defaultSignPrefs,
  joinAccounts,
  normaliseCertId,
  normaliseLogLevel,
  normaliseNetwork,
  normaliseSignPrefs,
  parseAccounts,
  type SignPrefs,
} from '../lib/settings';
import {
  onSettingSaved,
  onSettingsTrouble,
  openSettings,
  provideSettingsReader,
  settingsFileRead,
  settingsTrouble,
  writeSetting,
  type Edit,
} from './settingsWriter';

export interface AppState {
  remoteConfig: RemoteConfig | null;
  initError: string | null;
  initLoading: boolean;
  /** The start of the page is over: remote configuration, settings and the saved account's first `set_account` have answered. */
  booted: boolean;
  accountReady: boolean;
  /** Why the saved active account is not ready (its last `set_account` rejection); null otherwise. */
  accountError: string | null;
  /** A `set_account` runs and the native side said it waits for the previous account's requests. */
  accountSwitchWaiting: boolean;
  accounts: string[];
  /** The saved accounts whose list has not reached the settings file. */
  unsavedAccounts: string[];
  /** Why the last settings write failed, while some change is not in the file; null otherwise. */
  saveError: string | null;
  /** Why the settings file could not be opened, until an opening succeeds; null otherwise. */
  readError: string | null;
  activeAccount: string;
  userInfo: UserInfo | null;
  userLoading: boolean;
  userError: string | null;
  mySoftware: UserSoft[] | null;
  refreshSoftware: () => Promise<UserSoft[] | null>;
  myReviews: UserSoftReview[] | null;
  refreshReviews: () => Promise<UserSoftReview[] | null>;
  network: string;
  signPrefs: SignPrefs;
  defaultCertId: number | null;
  logLevel: string;
  applyAccount: (key: string, network: string) => Promise<void>;
  /** Leaves no account active, after `removed`, the active one, was removed. */
  clearActiveAccount: (removed: string) => Promise<void>;
  refreshUser: () => Promise<UserInfo | null>;
  /** A list replaces the saved one; a function changes whatever list the file turns out to hold. */
  setAccounts: (keys: string[] | ((current: string[]) => string[])) => void;
  setNetwork: (mode: string) => Promise<void>;
  setSignPrefs: (prefs: SignPrefs) => void;
  setDefaultCertId: (id: number | null) => void;
  setLogLevel: (level: string) => Promise<void>;
  /** Marks a dialog that changes the network mode as open until the returned function is called. */
  holdNetworkDialog: () => () => void;
  /** Whether such a dialog is open now. */
  networkDialogOpen: () => boolean;
}

/** A list change as what it adds and removes, so that it applies to whatever list the file holds. */
function listEdits(before: string[], after: string[]): Edit[] {
  const removed = before.filter((k) => !after.includes(k));
  const added = after.filter((k) => !before.includes(k));
  return [...(removed.length > 0 ? [{ list_remove: removed }] : []), ...(added.length > 0 ? [{ list_add: added }] : [])];
}

/** Shown where a switch of account or network waits for the previous account's requests. */
export const SWITCH_WAITING = '正在等待上一个账户的请求结束…';

const AppContext = createContext<AppState | null>(null);

/** The keys the shared state reads from the settings file, at start or once the file reads again. */
const STATE_KEYS = [KEYS.accounts, KEYS.activeAccount, KEYS.defaultCertId, KEYS.signPrefs, KEYS.network, KEYS.logLevel];

function sameJson(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

export function useApp(): AppState {
  const value = useContext(AppContext);
  if (!value) throw new Error('useApp 必须在 AppProvider 内使用');
  return value;
}

/** Fetches a service list for a ready account; only the latest call of its counter stores the reply. */
async function refreshList<T>(
  ready: { current: boolean },
  counter: { current: number },
  fetch: () => Promise<T[]>,
  store: (list: T[]) => void,
): Promise<T[] | null> {
  if (!ready.current) return null;
  const seq = ++counter.current;
  try {
    const list = await fetch();
    if (seq === counter.current) store(list);
    return list;
  } catch {
    return null;
  }
}

export function AppProvider({ children }: { children: ReactNode }) {
  const [remoteConfig, setRemoteConfig] = useState<RemoteConfig | null>(null);
  const [initError, setInitError] = useState<string | null>(null);
  const [initLoading, setInitLoading] = useState(true);
  const [booted, setBooted] = useState(false);
  /** The saved account's connection that the settings read at start began. */
  const bootConnect = useRef<Promise<void> | null>(null);
  const [accountReady, setAccountReady, accountReadyRef] = useLatest(false);
  const [accountError, setAccountError] = useState<string | null>(null);
  const [accountSwitchWaiting, setAccountSwitchWaiting] = useState(false);
  const accountCalls = useRef(0);
  const [accounts, setAccountsState, accountsRef] = useLatest<string[]>([]);
  const [savedAccounts, setSavedAccounts] = useState<string[]>([]);
  const { saveError, readError } = useSyncExternalStore(onSettingsTrouble, settingsTrouble);
  const [activeAccount, setActiveAccount, activeAccountRef] = useLatest('');
  const [userInfo, setUserInfo] = useState<UserInfo | null>(null);
  const [userLoading, setUserLoading] = useState(false);
  const [userError, setUserError] = useState<string | null>(null);
  const [mySoftware, setMySoftware] = useState<UserSoft[] | null>(null);
  const [myReviews, setMyReviews] = useState<UserSoftReview[] | null>(null);
  const [network, setNetworkState, networkRef] = useLatest<string>(DEFAULT_NETWORK);
  /** The network shown came from the file or from the user, not from the default. */
  const networkKnown = useRef(false);
  const [signPrefs, setSignPrefsState, signPrefsRef] = useLatest<SignPrefs>(defaultSignPrefs());
  const [defaultCertId, setDefaultCertIdState] = useState<number | null>(null);
  const [logLevel, setLogLevelState, logLevelRef] = useLatest<string>(DEFAULT_LOG_LEVEL);

  const userSeq = useRef(0);
  const softwareSeq = useRef(0);
  const reviewSeq = useRef(0);
  const advanceAll = useCallback(() => {
    userSeq.current += 1;
    softwareSeq.current += 1;
    reviewSeq.current += 1;
  }, []);
  /** The account whose boot-time `set_account` is still running; the boot sends the network chosen meanwhile. */
  const bootAccount = useRef<string | null>(null);

  /** `set_account`, counted, so that the native side's word that it waits is shown only while one runs. */
  const sendAccount = useCallback(async (key: string, mode: string) => {
    accountCalls.current += 1;
    try {
      await api.setAccount(key, mode);
    } finally {
      accountCalls.current -= 1;
      if (accountCalls.current === 0) setAccountSwitchWaiting(false);
    }
  }, []);
  useEffect(
    () =>
      listen('account-switch-waiting', () => {
        if (accountCalls.current > 0) setAccountSwitchWaiting(true);
      }),
    [],
  );

  /** Writes one setting; a refused write keeps the change for this page life and the notice reports it. */
  const persist = writeSetting;

  const clearAccountData = useCallback(() => {
    setUserInfo(null);
    setUserError(null);
    setUserLoading(false);
    setMySoftware(null);
    setMyReviews(null);
  }, []);

  const boot = useCallback(
    async (apply: (step: () => void) => boolean): Promise<void> => {
      let config: RemoteConfig | null = null;
      let failure: string | null = null;
      try {
        config = (await api.initApp()) ?? {};
      } catch (e) {
        failure = errorText(e);
      }
      if (
        !apply(() => {
          if (failure === null) setRemoteConfig(config);
          else setInitError(failure);
          setInitLoading(false);
        })
      )
        return;

      try {
        // The reader takes the values and sets the saved account.
        await openSettings();
      } catch {
        // Unreadable settings: the defaults stay; a failed opening is the lasting notice.
      }
      await bootConnect.current?.catch(() => {});
      apply(() => setBooted(true));
    },
    [],
  );

  // Sets the saved account in the mode shown; a network chosen while a call runs is sent again.
  const connectSaved = useCallback(
    async (active: string, apply: (step: () => void) => void) => {
      bootAccount.current = active;
      try {
        for (;;) {
          const mode = networkRef.current;
          let refused: string | null = null;
          try {
            await sendAccount(active, mode);
          } catch (e) {
            refused = errorText(e);
          }
          // A switch made while this call ran owns the account now.
          if (activeAccountRef.current !== active || accountReadyRef.current) return;
          if (networkRef.current !== mode) continue;
          apply(() => {
            if (refused === null) setAccountReady(true);
            setAccountError(refused);
          });
          return;
        }
      } finally {
        if (bootAccount.current === active) bootAccount.current = null;
      }
    },
    [networkRef, activeAccountRef, accountReadyRef, setAccountReady, sendAccount],
  );

  // Boot: runs once per page life, also when StrictMode mounts the provider twice. Each step
  // applies its result only through the provider that is mounted at that moment.
  const bootStarted = useRef(false);
  const applyRef = useRef<((step: () => void) => void) | null>(null);
  useEffect(() => {
    let alive = true;
    applyRef.current = (step) => {
      if (alive) step();
    };
    if (!bootStarted.current) {
      bootStarted.current = true;
      void boot((step) => {
        const a = applyRef.current;
        if (!a) return false;
        a(step);
        return true;
      });
    }
    return () => {
      alive = false;
      applyRef.current = null;
    };
  }, [boot]);

  const refreshUser = useCallback(async (): Promise<UserInfo | null> => {
    if (!activeAccountRef.current) {
      setUserInfo(null);
      return null;
    }
    const seq = ++userSeq.current;
    setUserLoading(true);
    setUserError(null);
    try {
      const info = await api.getUserInfo();
      if (seq === userSeq.current) setUserInfo(info);
      return info;
    } catch (e) {
      if (seq === userSeq.current) setUserError(errorText(e));
      return null;
    } finally {
      if (seq === userSeq.current) setUserLoading(false);
    }
  }, [activeAccountRef]);

  const refreshSoftware = useCallback(
    () => refreshList(accountReadyRef, softwareSeq, api.getMySoftware, setMySoftware),
    [accountReadyRef],
  );
  const refreshReviews = useCallback(
    () => refreshList(accountReadyRef, reviewSeq, api.getMyReviews, setMyReviews),
    [accountReadyRef],
  );

  const applyAccount = useCallback(
    async (key: string, mode: string) => {
      // A default the page only holds while the file is unread is not the user's choice: the file's stands.
      const chosen = networkKnown.current || mode !== networkRef.current;
      await sendAccount(key, mode);
      advanceAll();
      setAccountReady(true);
      setAccountError(null);
      setActiveAccount(key);
      clearAccountData();
      setNetworkState(mode);
      await persist(KEYS.activeAccount, key);
      if (chosen) {
        networkKnown.current = true;
        await persist(KEYS.network, mode);
      }
    },
    [advanceAll, setAccountReady, setActiveAccount, clearAccountData, networkRef, setNetworkState, persist, sendAccount],
  );

  const clearActiveAccount = useCallback(async (removed: string) => {
    advanceAll();
    try {
      await api.clearAccount();
    } catch {
      // The page forgets the account whatever the native side says.
    }
    setActiveAccount('');
    setAccountReady(false);
    setAccountError(null);
    clearAccountData();
    // The file's active account goes only when it is the one removed.
    await persist(KEYS.activeAccount, '', [{ clear_if: removed }]);
  }, [advanceAll, setActiveAccount, setAccountReady, clearAccountData, persist]);

  const setAccounts = useCallback(
    (next: string[] | ((current: string[]) => string[])) => {
      const before = accountsRef.current;
      const keys = typeof next === 'function' ? next(before) : next;
      setAccountsState(keys);
      const edits = listEdits(before, keys);
      if (edits.length > 0) void persist(KEYS.accounts, joinAccounts(keys), edits);
    },
    [accountsRef, setAccountsState, persist],
  );

  const setNetwork = useCallback(
    async (mode: string) => {
      const previous = networkRef.current;
      networkKnown.current = true;
      setNetworkState(mode);
      const key = activeAccountRef.current;
      // A saved account that is not ready is tried in the new mode too: it may fail only in the old one.
      // While the boot's own call runs, the boot sends the new mode itself.
      if (key && (accountReadyRef.current || bootAccount.current !== key)) {
        try {
          await sendAccount(key, mode);
        } catch (e) {
          setNetworkState(previous);
          throw errorText(e);
        }
        if (activeAccountRef.current === key && networkRef.current === mode && !accountReadyRef.current) {
          setAccountReady(true);
          setAccountError(null);
        }
      }
      await persist(KEYS.network, mode);
    },
    [networkRef, setNetworkState, accountReadyRef, activeAccountRef, setAccountReady, persist, sendAccount],
  );

  const setLogLevel = useCallback(
    async (level: string) => {
      const previous = logLevelRef.current;
      setLogLevelState(level);
      try {
        await api.setLogLevel(level);
      } catch (e) {
        setLogLevelState(previous);
        throw errorText(e);
      }
      await persist(KEYS.logLevel, level);
    },
    [logLevelRef, setLogLevelState, persist],
  );

  const setSignPrefs = useCallback(
    (prefs: SignPrefs) => {
      // The fields the user changed, so that the file's others stay where it has them; once the page
      // shows the file's switches, all five, so a switch stored as something else is mended.
      const before = signPrefsRef.current;
      const turned = Object.keys(prefs).filter((k) => !sameJson(prefs[k], before[k]));
      const written = settingsFileRead() ? [...new Set([...SWITCHES, ...turned])] : turned;
      setSignPrefsState(prefs);
      void persist(KEYS.signPrefs, prefs, [{ fields: Object.fromEntries(written.map((k) => [k, prefs[k]])) }]);
    },
    [signPrefsRef, setSignPrefsState, persist],
  );

  const setDefaultCertId = useCallback(
    (id: number | null) => {
      setDefaultCertIdState(id);
      void persist(KEYS.defaultCertId, id);
    },
    [persist],
  );

  const networkDialogs = useRef(0);
  const holdNetworkDialog = useCallback(() => {
    networkDialogs.current += 1;
    let held = true;
    return () => {
      if (held) networkDialogs.current -= 1;
      held = false;
    };
  }, []);
  const networkDialogOpen = useCallback(() => networkDialogs.current > 0, []);

  // Keep the user record of the active account current; lists never outlive a ready account.
  useEffect(() => {
    setUserInfo(null);
    if (!activeAccount) setUserError(null);
    if (accountReady && activeAccount) void refreshUser();
  }, [activeAccount, accountReady, refreshUser]);
  useEffect(() => {
    if (!accountReady) {
      setMySoftware(null);
      setMyReviews(null);
    }
  }, [accountReady]);

  // A list reaches the file with its own write or with a later one that carries it.
  useEffect(
    () =>
      onSettingSaved((key, value) => {
        if (key === KEYS.accounts) setSavedAccounts(parseAccounts(value));
      }),
    [],
  );

  // The file's values are the settings, once it is read: at start, or later when it could not be read then.
  useEffect(
    () =>
      provideSettingsReader({
        keys: STATE_KEYS,
        take: (values, { mended, saved }) => {
          const apply = applyRef.current;
          if (!apply) return;
          const net = values[KEYS.network];
          const level = values[KEYS.logLevel];
          const netNorm = normaliseNetwork(net);
          const levelNorm = normaliseLogLevel(level);
          // The values read hold for this page life whatever the write gives.
          if (net !== null && net !== netNorm) void writeSetting(KEYS.network, netNorm);
          if (level !== null && level !== levelNorm) void writeSetting(KEYS.logLevel, levelNorm);
          const act = values[KEYS.activeAccount];
          const active = typeof act === 'string' ? act : '';
          const wasActive = activeAccountRef.current;
          const wasNetwork = networkRef.current;
          const wasLevel = logLevelRef.current;
          networkKnown.current = true;
          apply(() => {
            if (active !== wasActive) {
              advanceAll();
              clearAccountData();
            }
            setAccountsState(parseAccounts(values[KEYS.accounts]));
            // Not saved: what the file holds is not known, so no account is shown as in it.
            if (saved) setSavedAccounts(parseAccounts(values[KEYS.accounts]));
            setActiveAccount(active);
            setNetworkState(netNorm);
            setSignPrefsState(normaliseSignPrefs(values[KEYS.signPrefs]));
            setDefaultCertIdState(normaliseCertId(values[KEYS.defaultCertId]));
            setLogLevelState(levelNorm);
          });
          // At start the native side applied the file's level itself; it could not read it then.
          if (mended && levelNorm !== wasLevel) void api.setLogLevel(levelNorm).catch(() => {});
          if (active !== '' && (active !== wasActive || netNorm !== wasNetwork || !accountReadyRef.current)) {
            bootConnect.current = connectSaved(active, (step) => applyRef.current?.(step));
          }
        },
      }),
    [
      accountReadyRef,
      activeAccountRef,
      advanceAll,
      clearAccountData,
      connectSaved,
      logLevelRef,
      networkRef,
      setAccountsState,
      setActiveAccount,
      setLogLevelState,
      setNetworkState,
      setSignPrefsState,
    ],
  );

  const unsavedAccounts = accounts.filter((k) => !savedAccounts.includes(k));

  // A new object on each render is fine: the provider renders only when its state changed.
  const value: AppState = {
    remoteConfig,
    initError,
    initLoading,
    booted,
    accountReady,
    accountError,
    accountSwitchWaiting,
    accounts,
    unsavedAccounts,
    saveError,
    readError,
    activeAccount,
    userInfo,
    userLoading,
    userError,
    mySoftware,
    refreshSoftware,
    myReviews,
    refreshReviews,
    network,
    signPrefs,
    defaultCertId,
    logLevel,
    applyAccount,
    clearActiveAccount,
    refreshUser,
    setAccounts,
    setNetwork,
    setSignPrefs,
    setDefaultCertId,
    setLogLevel,
    holdNetworkDialog,
    networkDialogOpen,
  };

  return <AppContext.Provider value={value}>{children}</AppContext.Provider>;
}
