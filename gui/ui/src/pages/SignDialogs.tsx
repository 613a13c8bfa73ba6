// Dialogs of the sign page: the review wait, the two password prompts and the first-success tips.
import { TriangleAlert } from 'lucide-react';
import { useEffect, useEffectEvent, useState, type KeyboardEvent } from 'react';
import { errorText } from '../bridge/host';
import { ConfirmButtons, Dialog } from '../components/Dialog';
import { ErrorLine } from '../components/ErrorLine';
import { PASSWORD_MAX, SETUP_HINT } from '../lib/signQueue';

export function ReviewWaitDialog({ fileName, onClose }: { fileName: string | null; onClose: () => void }) {
  return (
    <Dialog
      open={fileName !== null}
      onOpenChange={(open) => !open && onClose()}
      title="请等待哦"
      description="该软件正在审核中，审核通过后即可直接拖入签名"
      footer={
        <button type="button" className="btn btn-primary" onClick={onClose}>
          知道了
        </button>
      }
    >
      <p className="mono-box">{fileName}</p>
      <p className="small text-muted">审核结果可在「我的软件列表」的「最近提交的审核」查看，通常 3-10 分钟。</p>
    </Dialog>
  );
}

function PasswordField(props: {
  id: string;
  label: string;
  value: string;
  onChange: (v: string) => void;
  onEnter: (e: KeyboardEvent) => void;
  /** The set-up fields: at most six characters. */
  limited?: boolean;
}) {
  return (
    <div className="field">
      <label htmlFor={props.id}>{props.label}</label>
      <input
        id={props.id}
        className="input"
        type="password"
        autoComplete="off"
        maxLength={props.limited ? PASSWORD_MAX : undefined}
        placeholder={props.limited ? '1~6 位字母或数字' : undefined}
        value={props.value}
        onChange={(e) => props.onChange(e.target.value)}
        onKeyDown={props.onEnter}
      />
    </div>
  );
}

export interface PasswordPromptsProps {
  verifyOpen: boolean;
  setupOpen: boolean;
  hasHeld: () => boolean;
  /** Resolves with an error text to show, or null once the prompt's entries are running. */
  verify: (password: string) => Promise<string | null>;
  setup: (first: string, second: string) => Promise<string | null>;
  onCancel: (which: 'verify' | 'setup') => void;
  focus: () => Promise<unknown>;
  /** The account the password is checked or set for: the active one when the prompt is answered. */
  account: string;
}

function useFocusOnOpen(open: boolean, id: string, focus: () => Promise<unknown>) {
  const focusField = useEffectEvent(() => {
    void focus().finally(() => {
      // The dialog mounts its content in the same commit; the field may need a frame.
      requestAnimationFrame(() => document.getElementById(id)?.focus());
    });
  });
  useEffect(() => {
    if (open) focusField();
  }, [open]);
}

/** A switch made while the password status was read leaves the prompt asking for another account than the drop's. */
function PromptAccount({ account }: { account: string }) {
  return (
    <p className="small" data-testid="prompt-account">
      账户：{account}
    </p>
  );
}

export function PasswordPrompts({ verifyOpen, setupOpen, hasHeld, verify, setup, onCancel, focus, account }: PasswordPromptsProps) {
  const [password, setPassword] = useState('');
  const [first, setFirst] = useState('');
  const [second, setSecond] = useState('');
  const [verifyError, setVerifyError] = useState<string | null>(null);
  const [setupError, setSetupError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  // Each opening starts with empty fields and no error.
  useEffect(() => {
    if (verifyOpen) {
      setPassword('');
      setVerifyError(null);
    }
  }, [verifyOpen]);
  useEffect(() => {
    if (setupOpen) {
      setFirst('');
      setSecond('');
      setSetupError(null);
    }
  }, [setupOpen]);
  useFocusOnOpen(verifyOpen, 'sign-password', focus);
  useFocusOnOpen(setupOpen, 'sign-password-setup', focus);

  const submit = async (which: 'verify' | 'setup') => {
    if (busy || !hasHeld()) return;
    const setError = which === 'verify' ? setVerifyError : setSetupError;
    if (which === 'verify' && password === '') {
      setVerifyError('请输入密码');
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const problem = which === 'verify' ? await verify(password) : await setup(first, second);
      setError(problem);
      if (problem === null) {
        setPassword('');
        setFirst('');
        setSecond('');
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const cancel = (which: 'verify' | 'setup') => (open: boolean) => {
    if (open || busy) return;
    onCancel(which);
    setPassword('');
    setFirst('');
    setSecond('');
    setVerifyError(null);
    setSetupError(null);
  };
  const onEnter = (which: 'verify' | 'setup') => (e: KeyboardEvent) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      void submit(which);
    }
  };

  return (
    <>
      <Dialog
        open={verifyOpen}
        onOpenChange={cancel('verify')}
        dismissible={!busy}
        title="请输入签名密码"
        description="该账户需验证签名密码，验证后 5 分钟内免重新输入"
        footer={
          <ConfirmButtons
            busy={busy}
            onCancel={() => cancel('verify')(false)}
            onConfirm={() => void submit('verify')}
            confirmText="验证并签名"
          />
        }
      >
        <PromptAccount account={account} />
        <PasswordField id="sign-password" label="密码" value={password} onChange={setPassword} onEnter={onEnter('verify')} />
        <ErrorLine text={verifyError} />
      </Dialog>

      <Dialog
        open={setupOpen}
        onOpenChange={cancel('setup')}
        dismissible={!busy}
        title="请设置签名密码"
        description="为了防止账户被盗用，请设置签名密码"
        footer={
          <ConfirmButtons
            busy={busy}
            onCancel={() => cancel('setup')(false)}
            onConfirm={() => void submit('setup')}
            confirmText="设置并签名"
          />
        }
      >
        <PromptAccount account={account} />
        <PasswordField id="sign-password-setup" label="签名密码" value={first} onChange={setFirst} onEnter={onEnter('setup')} limited />
        <PasswordField
          id="sign-password-setup-confirm"
          label="再次输入密码"
          value={second}
          onChange={setSecond}
          onEnter={onEnter('setup')}
          limited
        />
        <p className="small text-muted">{SETUP_HINT}</p>
        <div className="notice-box notice-warning">
          <div className="row notice-title">
            <TriangleAlert size={16} />
            <span>请勿设置复杂密码！</span>
          </div>
          <p>连续 3 次输入错误会锁定账户，需联系技术支持解锁。</p>
        </div>
        <ErrorLine text={setupError} />
      </Dialog>
    </>
  );
}

export function SignTipsDialog({
  open,
  tick,
  onTick,
  onClose,
}: {
  open: boolean;
  tick: boolean;
  onTick: (v: boolean) => void;
  onClose: () => void;
}) {
  return (
    <Dialog
      open={open}
      onOpenChange={(o) => !o && onClose()}
      title="签名成功！"
      footer={
        <div className="row between tips-foot">
          <label className="row small">
            <input type="checkbox" checked={tick} onChange={(e) => onTick(e.target.checked)} />
            不再弹出此提醒
          </label>
          <button type="button" className="btn btn-primary" onClick={onClose}>
            知道了
          </button>
        </div>
      }
    >
      <p>已覆盖源文件，文件右键属性可查证书信息</p>
      <p className="strong">新手必读：</p>
      <ol className="tips-list">
        <li>每次发新版都要签名</li>
        <li>重命名不会导致签名失效</li>
        <li>将签名后文件发给你用户，而不是签名前的</li>
        <li>签名安装包不等于签名内部文件，需先签内部文件，打包后签名安装包</li>
      </ol>
    </Dialog>
  );
}
