// Root view: sidebar, header, the active tab's screen, and the dialogs that live for the page's life.
import { LoaderCircle, TriangleAlert } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { closeSplash } from './bridge/commands';
import { showWindow } from './bridge/shell';
import type { InputFile } from './bridge/types';
import { Sidebar } from './components/Sidebar';
import { useWindowWidth } from './hooks/useWindowWidth';
import { AccountPage } from './pages/AccountPage';
import { ReviewWizard } from './pages/ReviewWizard';
import { SettingsPage } from './pages/SettingsPage';
import { SignPage } from './pages/SignPage';
import { SignToolbar } from './pages/SignToolbar';
import { SoftwarePage } from './pages/SoftwarePage';
import { SupportPage } from './pages/SupportPage';
import { UpdateDialog } from './pages/UpdateDialog';
import { useApp } from './state/AppProvider';
import { INITIAL_TAB, TAB_TITLES, WIDE_LAYOUT_PX, type TabKey } from './tabs';

function nextFrame(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

/** Shows the window, then lets two frames paint before the splash goes. Once per page life. */
function useStartup(): void {
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void (async () => {
      await showWindow().catch(() => {});
      await nextFrame();
      await nextFrame();
      await closeSplash().catch(() => {});
    })();
  }, []);
}

export function App() {
  useStartup();
  const { initLoading, initError, saveError, readError } = useApp();
  const [tab, setTab] = useState<TabKey>(INITIAL_TAB);
  const [signCreated, setSignCreated] = useState(false);
  const [prefsOpen, setPrefsOpen] = useState(false);
  const [wizard, setWizard] = useState<{ open: boolean; file: InputFile | null; autoNext: boolean }>({
    open: false,
    file: null,
    autoNext: false,
  });
  const [refreshKey, setRefreshKey] = useState(0);
  const wide = useWindowWidth() >= WIDE_LAYOUT_PX;

  useEffect(() => {
    if (tab === 'sign' && !initLoading) setSignCreated(true);
  }, [tab, initLoading]);

  const openSupport = useCallback(() => setTab('support'), []);
  const requestReview = useCallback((file?: InputFile | null, autoNext?: boolean) => {
    setWizard({ open: true, file: file ?? null, autoNext: autoNext ?? false });
  }, []);
  const addSoftware = useCallback(() => requestReview(), [requestReview]);
  const wizardOpenChange = useCallback((open: boolean) => {
    setWizard((w) => (open ? { ...w, open } : { open: false, file: null, autoNext: false }));
  }, []);
  const submitted = useCallback(() => {
    setRefreshKey((k) => k + 1);
    setTab('software');
  }, []);

  const toolbar = <SignToolbar prefsOpen={prefsOpen} onPrefsOpenChange={setPrefsOpen} />;

  return (
    <div className="app">
      <Sidebar tab={tab} onSelect={setTab} />
      <main className="main">
        <header className="header">
          <h1 className="header-title">{TAB_TITLES[tab]}</h1>
          {initError ? (
            <span className="header-error text-danger" title={initError}>
              <TriangleAlert size={16} />
              <span className="truncate">远端配置加载失败：{initError}</span>
            </span>
          ) : null}
          {!wide && tab === 'sign' ? <div className="header-toolbar">{toolbar}</div> : null}
        </header>
        {readError !== null || saveError !== null ? (
          <p className="save-error text-danger" role="alert">
            <TriangleAlert size={16} />
            <span>{readError !== null ? `设置无法读取：${readError}` : `设置无法保存：${saveError}`}</span>
          </p>
        ) : null}
        <div className="body">
          {initLoading ? (
            <div className="body-loading">
              <LoaderCircle size={28} className="spin text-primary" role="status" aria-label="加载中" />
            </div>
          ) : (
            <>
              {signCreated ? (
                <SignPage
                  visible={tab === 'sign'}
                  onRequestReview={requestReview}
                  onOpenSupport={openSupport}
                  dropDisabled={wizard.open}
                  onPrefsOpenChange={setPrefsOpen}
                  certToolbar={wide ? toolbar : null}
                />
              ) : null}
              {tab === 'software' ? <SoftwarePage onAddSoftware={addSoftware} refreshKey={refreshKey} /> : null}
              {tab === 'support' ? <SupportPage /> : null}
              {tab === 'account' ? <AccountPage onOpenSupport={openSupport} /> : null}
              {tab === 'settings' ? <SettingsPage /> : null}
            </>
          )}
        </div>
      </main>
      <ReviewWizard
        open={wizard.open}
        onOpenChange={wizardOpenChange}
        initialFile={wizard.file}
        autoNext={wizard.autoNext}
        guide={wizard.file !== null && !wizard.autoNext}
        onSubmitted={submitted}
      />
      <UpdateDialog />
    </div>
  );
}
