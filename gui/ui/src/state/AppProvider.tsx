// The one shared page state: boot sequence, accounts, settings and the service lists.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import * as api from '../bridge/commands';
import { errorText } from '../bridge/host';
import { openStore } from '../bridge/shell';
import type { RemoteConfig, UserInfo, UserSoft, UserSoftReview } from '../bridge/types';
import {
  DEFAULT_LOG_LEVEL,
  DEFAULT_NETWORK,
  KEYS,
  defaultSignPrefs,
  joinAccounts,
  normaliseCertId,
  normaliseLogLevel,
  normaliseNetwork,
  normaliseSignPrefs,
  parseAccounts,
  type SignPrefs,
} from '../lib/settings';

export interface AppState {
  remoteConfig: RemoteConfig | null;
  initError: string | null;
  initLoading: boolean;
  accountReady: boolean;
  accounts: string[];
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
  clearActiveAccount: () => Promise<void>;
  refreshUser: () => Promise<UserInfo | null>;
  setAccounts: (keys: string[]) => void;
  setNetwork: (mode: string) => Promise<void>;
  setSignPrefs: (prefs: SignPrefs) => void;
  setDefaultCertId: (id: number | null) => void;
  setLogLevel: (level: string) => Promise<void>;
}

const AppContext = createContext<AppState | null>(null);

export function useApp(): AppState {
  const value = useContext(AppContext);
  if (!value) throw new Error('useApp 必须在 AppProvider 内使用');
  return value;
}

/** A store write whose failure nobody waits for. */
function writeLater(key: string, value: unknown): void {
  openStore()
    .then((s) => s.set(key, value))
    .catch(() => {});
}

async function write(key: string, value: unknown): Promise<void> {
  const store = await openStore();
  await store.set(key, value);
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

/** State that operations read synchronously, so two calls in one tick see each other's changes. */
function useLatest<T>(initial: T): [T, (v: T) => void, { current: T }] {
  const [value, setValue] = useState(initial);
  const ref = useRef(initial);
  const set = useCallback((v: T) => {
    ref.current = v;
    setValue(v);
  }, []);
  return [value, set, ref];
}

export function AppProvider({ children }: { children: ReactNode }) {
  const [remoteConfig, setRemoteConfig] = useState<RemoteConfig | null>(null);
  const [initError, setInitError] = useState<string | null>(null);
  const [initLoading, setInitLoading] = useState(true);
  const [accountReady, setAccountReady, accountReadyRef] = useLatest(false);
  const [accounts, setAccountsState] = useState<string[]>([]);
  const [activeAccount, setActiveAccount, activeAccountRef] = useLatest('');
  const [userInfo, setUserInfo] = useState<UserInfo | null>(null);
  const [userLoading, setUserLoading] = useState(false);
  const [userError, setUserError] = useState<string | null>(null);
  const [mySoftware, setMySoftware] = useState<UserSoft[] | null>(null);
  const [myReviews, setMyReviews] = useState<UserSoftReview[] | null>(null);
  const [network, setNetworkState, networkRef] = useLatest<string>(DEFAULT_NETWORK);
  const [signPrefs, setSignPrefsState] = useState<SignPrefs>(defaultSignPrefs);
  const [defaultCertId, setDefaultCertIdState] = useState<number | null>(null);
  const [logLevel, setLogLevelState, logLevelRef] = useLatest<string>(DEFAULT_LOG_LEVEL);

  const userSeq = useRef(0);
  const softwareSeq = useRef(0);
  const reviewSeq = useRef(0);
  const advanceAll = () => {
    userSeq.current += 1;
    softwareSeq.current += 1;
    reviewSeq.current += 1;
  };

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
      void boot();
    }
    return () => {
      alive = false;
      applyRef.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  async function boot(): Promise<void> {
    const apply = (step: () => void): boolean => {
      const a = applyRef.current;
      if (!a) return false;
      a(step);
      return true;
    };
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

    let active = '';
    let mode: string = DEFAULT_NETWORK;
    try {
      const store = await openStore();
      const [acc, act, cert, prefs, net, level] = await Promise.all([
        store.get(KEYS.accounts),
        store.get(KEYS.activeAccount),
        store.get(KEYS.defaultCertId),
        store.get(KEYS.signPrefs),
        store.get(KEYS.network),
        store.get(KEYS.logLevel),
      ]);
      const netNorm = normaliseNetwork(net);
      const levelNorm = normaliseLogLevel(level);
      try {
        if (net !== null && net !== netNorm) await store.set(KEYS.network, netNorm);
        if (level !== null && level !== levelNorm) await store.set(KEYS.logLevel, levelNorm);
      } catch {
        // The values read still hold for this page life.
      }
      active = typeof act === 'string' ? act : '';
      mode = netNorm;
      if (
        !apply(() => {
          setAccountsState(parseAccounts(acc));
          setActiveAccount(active);
          setNetworkState(netNorm);
          setSignPrefsState(normaliseSignPrefs(prefs));
          setDefaultCertIdState(normaliseCertId(cert));
          setLogLevelState(levelNorm);
        })
      )
        return;
    } catch {
      // Unreadable settings: the defaults stay and nothing is reported.
    }

    if (active === '' || !applyRef.current) return;
    try {
      await api.setAccount(active, mode);
    } catch {
      return;
    }
    // A switch made while this call ran owns the account now.
    apply(() => {
      if (activeAccountRef.current === active && networkRef.current === mode) setAccountReady(true);
    });
  }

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

  const clearAccountData = () => {
    setUserInfo(null);
    setUserError(null);
    setUserLoading(false);
    setMySoftware(null);
    setMyReviews(null);
  };

  const applyAccount = useCallback(
    async (key: string, mode: string) => {
      await api.setAccount(key, mode);
      advanceAll();
      setAccountReady(true);
      setActiveAccount(key);
      clearAccountData();
      setNetworkState(mode);
      await write(KEYS.activeAccount, key);
      await write(KEYS.network, mode);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  const clearActiveAccount = useCallback(
    async () => {
      advanceAll();
      try {
        await api.clearAccount();
      } catch {
        // The page forgets the account whatever the native side says.
      }
      setActiveAccount('');
      setAccountReady(false);
      clearAccountData();
      await write(KEYS.activeAccount, '');
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  const setAccounts = useCallback((keys: string[]) => {
    setAccountsState(keys);
    writeLater(KEYS.accounts, joinAccounts(keys));
  }, []);

  const setNetwork = useCallback(
    async (mode: string) => {
      const previous = networkRef.current;
      setNetworkState(mode);
      try {
        if (accountReadyRef.current && activeAccountRef.current) {
          await api.setAccount(activeAccountRef.current, mode);
        }
        await write(KEYS.network, mode);
      } catch (e) {
        setNetworkState(previous);
        throw errorText(e);
      }
    },
    [networkRef, setNetworkState, accountReadyRef, activeAccountRef],
  );

  const setLogLevel = useCallback(
    async (level: string) => {
      const previous = logLevelRef.current;
      setLogLevelState(level);
      try {
        await api.setLogLevel(level);
        await write(KEYS.logLevel, level);
      } catch (e) {
        setLogLevelState(previous);
        throw errorText(e);
      }
    },
    [logLevelRef, setLogLevelState],
  );

  const setSignPrefs = useCallback((prefs: SignPrefs) => {
    setSignPrefsState(prefs);
    writeLater(KEYS.signPrefs, prefs);
  }, []);

  const setDefaultCertId = useCallback((id: number | null) => {
    setDefaultCertIdState(id);
    writeLater(KEYS.defaultCertId, id);
  }, []);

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

  // A new object on each render is fine: the provider renders only when its state changed.
  const value: AppState = {
    remoteConfig,
    initError,
    initLoading,
    accountReady,
    accounts,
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
  };

  return <AppContext.Provider value={value}>{children}</AppContext.Provider>;
}
