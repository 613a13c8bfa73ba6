// The review wizard: upload a file, say what it is, list an installer's inner files or point to an entry, submit.
import { ArrowLeft, LoaderCircle } from 'lucide-react';
import { useEffect, useEffectEvent, useRef, useState, type ReactNode } from 'react';
import { getSoftwareEntries, parseInstaller, submitSoftwareReview, uploadReview } from '../bridge/commands';
import { errorText } from '../bridge/host';
import type { InputFile, InstallerListing, UserSoft } from '../bridge/types';
import { Dialog } from '../components/Dialog';
import { ErrorLine } from '../components/ErrorLine';
import { useFileDrop } from '../hooks/useFileDrop';
import {
  buildSubmission,
  type InstallerAnswer,
  type SoftwareType,
  type SubmitRoute,
  type WizardChoices,
} from '../lib/reviewSubmission';
import type { ReviewWizardProps } from '../screens';
import { InstallerListingView } from './InstallerListingView';
import {
  ChoiceList,
  DetectStep,
  EntryStep,
  FileStep,
  SuccessStep,
  Submitting,
  UnrecognizedNotes,
  type Choice,
  type EntryMode,
  type WizardUpload,
} from './WizardSteps';

type Step = 'file' | 'softType' | 'detect' | 'innerFiles' | 'unrecognized' | 'entry' | 'success';

type ParseResult = { path: string } & (
  | { status: 'loading' }
  | { status: 'success'; listing: InstallerListing }
  | { status: 'error'; error: string }
);

/** A quick parse still shows the detect step this long, so the step does not flash by. */
export const DETECT_FLOOR_MS = 300;

const TYPE_CHOICES: Choice<SoftwareType>[] = [
  { key: 'new', label: '全新软件', explanation: '从来没审核过的全新软件' },
  { key: 'rereview', label: '需重新审核的软件', explanation: '以前签名过，需重新审核' },
  { key: 'unknown', label: '我不清楚', explanation: '请技术员帮我处理' },
];

const ANSWER_CHOICES: Choice<InstallerAnswer>[] = [
  { key: 'yes', label: '这是安装包', explanation: '提交后由技术员人工解析' },
  { key: 'no', label: '这不是安装包', explanation: '它是一个普通文件' },
  { key: 'unknown', label: '我不清楚', explanation: '直接提交，由技术员判断' },
];

function title(step: Step, mode: EntryMode): string {
  switch (step) {
    case 'file':
      return '添加新软件';
    case 'softType':
      return '这个软件是？';
    case 'detect':
      return '正在解析安装包';
    case 'innerFiles':
      return '选择需要签名的内部文件';
    case 'unrecognized':
      return '未能识别安装包';
    case 'entry':
      return mode === 'parent' ? '选择父条目' : '请选择条目';
    case 'success':
      return '提交成功';
  }
}

export function ReviewWizard({
  open,
  onOpenChange,
  onSubmitted,
  initialFile = null,
  autoNext = false,
  guide = false,
}: ReviewWizardProps) {
  const [step, setStep] = useState<Step>('file');
  const [direction, setDirection] = useState<'forward' | 'back'>('forward');
  const [upload, setUpload] = useState<WizardUpload | null>(null);
  const [dragging, setDragging] = useState(false);
  const [description, setDescription] = useState('');
  const [website, setWebsite] = useState('');
  const [softwareType, setSoftwareType] = useState<SoftwareType | null>(null);
  const [installerAnswer, setInstallerAnswer] = useState<InstallerAnswer | null>(null);
  const [parse, setParse] = useState<ParseResult | null>(null);
  const [selection, setSelection] = useState<Set<string>>(() => new Set());
  const [chosenEntry, setChosenEntry] = useState('');
  const [dontKnow, setDontKnow] = useState(false);
  const [entries, setEntries] = useState<UserSoft[]>([]);
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState('');
  // A re-review points to the entry it replaces; a new program that is no installer to its parent.
  const entryMode: EntryMode = softwareType === 'rereview' ? 'target' : 'parent';

  // Replies of an upload, a parse or an entry fetch that a later upload, removal or opening overtook are dropped.
  const seq = useRef(0);
  const openings = useRef(0);
  const wasOpen = useRef(false);
  const stepNow = useRef<Step>('file');
  const autoNextDone = useRef(false);
  const submittingNow = useRef(false);
  const live = useRef({ open, autoNext, onSubmitted });
  live.current = { open, autoNext, onSubmitted };

  const go = (to: Step, dir: 'forward' | 'back' = 'forward') => {
    stepNow.current = to;
    setDirection(dir);
    setStep(to);
  };

  const resetDerived = () => {
    setParse(null);
    setSelection(new Set());
    setSoftwareType(null);
    setInstallerAnswer(null);
    setChosenEntry('');
    setDontKnow(false);
    setError('');
  };

  const startUpload = (file: InputFile) => {
    seq.current += 1;
    const mine = seq.current;
    setUpload({ path: file.path, name: file.name, status: 'uploading' });
    resetDerived();
    uploadReview(file.path).then(
      (result) => {
        if (seq.current !== mine) return;
        setUpload({ path: file.path, name: file.name, status: 'success', result });
        if (live.current.autoNext && !autoNextDone.current && stepNow.current === 'file') {
          autoNextDone.current = true;
          go('softType');
        }
      },
      (e) => {
        if (seq.current !== mine) return;
        setUpload({ path: file.path, name: file.name, status: 'error', error: errorText(e) });
      },
    );
  };

  const removeUpload = () => {
    seq.current += 1;
    setUpload(null);
    resetDerived();
  };

  // Once per opening; the file and flags are read as they are at that moment.
  const onOpening = useEffectEvent(() => {
    go('file');
    setUpload(null);
    setDragging(false);
    setDescription('');
    setWebsite('');
    resetDerived();
    setEntries([]);
    setSubmitting(false);
    submittingNow.current = false;
    autoNextDone.current = false;
    seq.current += 1;
    openings.current += 1;
    const opening = openings.current;
    getSoftwareEntries().then(
      (list) => {
        if (openings.current === opening) setEntries(Array.isArray(list) ? list.filter((e) => e.status === 'pass') : []);
      },
      () => {
        if (openings.current === opening) setEntries([]);
      },
    );
    if (initialFile) startUpload(initialFile);
  });
  useEffect(() => {
    if (!open) {
      wasOpen.current = false;
      return;
    }
    if (wasOpen.current) return;
    wasOpen.current = true;
    onOpening();
  }, [open]);

  useFileDrop(
    (files) => {
      if (!live.current.open || stepNow.current !== 'file' || files.length === 0) return;
      startUpload(files[0]);
    },
    () => {
      if (live.current.open && stepNow.current === 'file') setDragging(true);
    },
    () => setDragging(false),
  );

  const submit = async (route: SubmitRoute, changed: Partial<WizardChoices> = {}) => {
    if (upload?.status !== 'success' || submittingNow.current) return;
    const choices: WizardChoices = {
      upload: upload.result,
      softwareType,
      installerAnswer,
      listing: parse?.path === upload.path && parse.status === 'success' ? parse.listing : null,
      selection,
      chosenEntry,
      dontKnow,
      description,
      website,
      ...changed,
    };
    submittingNow.current = true;
    setSubmitting(true);
    setError('');
    try {
      await submitSoftwareReview(buildSubmission(choices, route));
      live.current.onSubmitted();
      go('success');
    } catch (e) {
      setError(errorText(e));
    } finally {
      submittingNow.current = false;
      setSubmitting(false);
    }
  };

  const detect = () => {
    if (upload?.status !== 'success') return;
    const path = upload.path;
    if (parse?.path === path) {
      if (parse.status === 'success') {
        setInstallerAnswer('yes');
        go('innerFiles');
      } else {
        go(parse.status === 'error' ? 'unrecognized' : 'detect');
      }
      return;
    }
    go('detect');
    setParse({ path, status: 'loading' });
    const mine = seq.current;
    const started = Date.now();
    const settle = (result: ParseResult) => {
      setTimeout(
        () => {
          if (seq.current !== mine) return;
          setParse(result);
          if (result.status === 'success') setInstallerAnswer('yes');
          if (stepNow.current === 'detect') go(result.status === 'success' ? 'innerFiles' : 'unrecognized');
        },
        Math.max(0, DETECT_FLOOR_MS - (Date.now() - started)),
      );
    };
    parseInstaller(path).then(
      (listing) => settle({ path, status: 'success', listing }),
      (e) => settle({ path, status: 'error', error: errorText(e) }),
    );
  };

  const chooseType = (type: SoftwareType) => {
    if (submittingNow.current) return;
    setError('');
    setSoftwareType(type);
    setInstallerAnswer(null);
    setChosenEntry('');
    setDontKnow(false);
    if (type === 'unknown') {
      void submit('typeUnknown', { softwareType: type, installerAnswer: null, chosenEntry: '', dontKnow: false });
    } else if (type === 'rereview') {
      go('entry');
    } else {
      detect();
    }
  };

  const chooseAnswer = (answer: InstallerAnswer) => {
    if (submittingNow.current) return;
    setError('');
    setInstallerAnswer(answer);
    if (answer === 'no') {
      go('entry');
    } else {
      void submit(answer === 'yes' ? 'userInstaller' : 'userUnknown', { installerAnswer: answer });
    }
  };

  const back = () => {
    setError('');
    switch (step) {
      case 'softType':
        go('file', 'back');
        break;
      case 'detect':
      case 'innerFiles':
      case 'unrecognized':
        setSoftwareType(null);
        setInstallerAnswer(null);
        go('softType', 'back');
        break;
      case 'entry':
        setDontKnow(false);
        setChosenEntry('');
        if (softwareType === 'rereview') {
          setSoftwareType(null);
          go('softType', 'back');
        } else {
          setInstallerAnswer(null);
          go('unrecognized', 'back');
        }
        break;
      default:
        break;
    }
  };

  const submitButton = (
    <button type="button" className="btn btn-primary" disabled={submitting} onClick={() => void submit('button')}>
      {submitting ? <LoaderCircle size={16} className="spin" /> : null}
      提交审核
    </button>
  );

  let body: ReactNode = null;
  let footer: ReactNode = null;
  switch (step) {
    case 'file':
      body = (
        <FileStep
          upload={upload}
          dragging={dragging}
          guide={guide}
          description={description}
          website={website}
          onDescription={setDescription}
          onWebsite={setWebsite}
          onRetry={() => upload && startUpload({ path: upload.path, name: upload.name })}
          onRemove={removeUpload}
        />
      );
      footer = (
        <>
          <button type="button" className="btn" onClick={() => onOpenChange(false)}>
            取消
          </button>
          <button
            type="button"
            className="btn btn-primary"
            disabled={upload?.status !== 'success' || submitting}
            onClick={() => go('softType')}
          >
            {upload?.status === 'uploading' ? (
              <>
                <LoaderCircle size={16} className="spin" /> 上传中…
              </>
            ) : (
              '确认'
            )}
          </button>
        </>
      );
      break;
    case 'softType':
      body = (
        <>
          <ChoiceList choices={TYPE_CHOICES} disabled={submitting} onChoose={chooseType} />
          {submitting ? <Submitting /> : null}
        </>
      );
      break;
    case 'detect':
      body = <DetectStep />;
      break;
    case 'innerFiles':
      if (parse?.status === 'success') {
        body = (
          <InstallerListingView listing={parse.listing} selected={selection} onSelectedChange={setSelection} fill />
        );
      }
      footer = (
        <>
          <span className="footer-note text-muted">已选 {selection.size} 个内部文件</span>
          {submitButton}
        </>
      );
      break;
    case 'unrecognized':
      body = (
        <>
          <h3>这是安装包吗？</h3>
          <ChoiceList choices={ANSWER_CHOICES} disabled={submitting} onChoose={chooseAnswer} />
          {submitting ? <Submitting /> : null}
          <UnrecognizedNotes detail={parse?.status === 'error' ? parse.error : null} />
        </>
      );
      break;
    case 'entry':
      body = (
        <EntryStep
          mode={entryMode}
          entries={entries}
          chosen={chosenEntry}
          dontKnow={dontKnow}
          onChoose={setChosenEntry}
          onToggleDontKnow={() => {
            setDontKnow((v) => !v);
            setChosenEntry('');
          }}
        />
      );
      footer = (
        <>
          <span className="footer-note text-muted">
            {dontKnow ? '已选择：请技术员处理' : chosenEntry !== '' ? '已选择条目' : '尚未选择'}
          </span>
          {submitButton}
        </>
      );
      break;
    case 'success':
      body = <SuccessStep />;
      footer = (
        <button type="button" className="btn btn-primary" onClick={() => onOpenChange(false)}>
          完成
        </button>
      );
      break;
  }

  return (
    <Dialog
      open={open}
      onOpenChange={(next) => {
        if (!next && submittingNow.current) return;
        onOpenChange(next);
      }}
      dismissible={!submitting}
      closeOnOverlayClick={false}
      // The listing step fits the window: its list gives up height instead of the dialog scrolling too.
      className={`dialog-wizard ${step === 'innerFiles' ? 'dialog-fill' : ''}`}
      title={title(step, entryMode)}
      headerAction={
        step !== 'file' && step !== 'success' ? (
          <button type="button" className="icon-btn" aria-label="返回" disabled={submitting} onClick={back}>
            <ArrowLeft size={16} />
          </button>
        ) : null
      }
      footer={footer}
    >
      <div key={step} className={`wizard-step slide-${direction}`} data-step={step}>
        {body}
        <ErrorLine text={error} />
      </div>
    </Dialog>
  );
}
