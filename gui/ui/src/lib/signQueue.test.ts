import { describe, expect, it } from 'vitest';
import type { SignProgressPayload, SignResult, SignTimings, UserSoft, UserSoftReview } from '../bridge/types';
import { defaultSignPrefs, type SignPrefs } from './settings';
import {
  adoptRuns,
  applyProgress,
  applyProgressBatch,
  applyResults,
  applyRunEnd,
  addEarlier,
  earlierText,
  finishedBeyond,
  headerText,
  newFilesOfDrop,
  newQueueItem,
  newRunId,
  NO_RESULT_TEXT,
  normalisePwdStatus,
  prefsSummary,
  reviewGate,
  stageRank,
  startRun,
  timingsLine,
  validateSetupPassword,
  type QueueItem,
} from './signQueue';

const T: SignTimings = { local_ms: 120, cloud_ms: 2345, timestamp_ms: 800, notarize_ms: 0, total_ms: 3265, cloud_timestamp: false };

function item(path: string, extra: Partial<QueueItem> = {}): QueueItem {
  return { id: `id-${path}`, name: path.split('/').pop()!, path, status: 'signing', runId: 'r1', ...extra };
}

function event(file: string, stage: SignProgressPayload['stage'], extra: Partial<SignProgressPayload> = {}): SignProgressPayload {
  return { runId: 'r1', file, stage, label: `label-${stage}`, detail: null, timings: null, error: null, ...extra };
}

function result(file: string, extra: Partial<SignResult> = {}): SignResult {
  return {
    ok: true,
    record_id: 1,
    not_upload_reason: null,
    file,
    error: null,
    code: null,
    verification: null,
    timings: T,
    ...extra,
  };
}

describe('password status', () => {
  it.each([
    ['set_ok', 'set_ok'],
    ['"SET_OK"', 'set_ok'],
    [" 'Need_Set'\n", 'need_set'],
    ['need set', 'none'],
    ['set-ok', 'none'],
    ['', 'none'],
    [null, 'none'],
    ['no_pwd', 'none'],
  ])('%j reads as %s', (text, status) => expect(normalisePwdStatus(text)).toBe(status));
});

describe('set-up password', () => {
  it.each([
    ['  ab12 ', ' ab12', { password: 'ab12' }],
    ['Z', 'Z', { password: 'Z' }],
    ['', '', { error: '密码需为 1~6 位字母或数字' }],
    ['   ', '   ', { error: '密码需为 1~6 位字母或数字' }],
    ['ab-12', 'ab-12', { error: '密码需为 1~6 位字母或数字' }],
    ['abcdefg', 'abcdefg', { error: '密码需为 1~6 位字母或数字' }],
    ['密码', '密码', { error: '密码需为 1~6 位字母或数字' }],
    ['000', '000', { error: '密钥太简单了 换一个吧' }],
    ['1234', '1234', { error: '密钥太简单了 换一个吧' }],
    ['123456', '123456', { error: '密钥太简单了 换一个吧' }],
    ['ab12', 'ab13', { error: '两次输入的密码不一致' }],
    ['ab12', 'AB12', { error: '两次输入的密码不一致' }],
  ])('%j / %j', (first, second, outcome) => expect(validateSetupPassword(first, second)).toEqual(outcome));
});

describe('run id and entry id', () => {
  it('is the time, "-" and up to six base-36 characters of the random fraction', () => {
    expect(newRunId(1700000000123, () => 0.5)).toBe('1700000000123-i');
    expect(newRunId(5, () => 0.123456789)).toMatch(/^5-[0-9a-z]{6}$/);
    expect(newRunId(5, () => 0)).toBe('5-');
    const q = newQueueItem({ name: 'a.exe', path: '/d/a.exe' }, 42, () => 0.75);
    expect(q).toEqual({ id: '/d/a.exe-42-r', name: 'a.exe', path: '/d/a.exe', status: 'pending' });
  });
});

describe('drops', () => {
  it('adds nothing for a path waiting or signing, a finished path again, and a repeat once', () => {
    const queue = [
      item('/p', { status: 'pending' }),
      item('/s', { status: 'signing' }),
      item('/ok', { status: 'success' }),
      item('/bad', { status: 'fail' }),
    ];
    const files = ['/p', '/s', '/ok', '/bad', '/new', '/new'].map((path) => ({ name: path, path }));
    expect(newFilesOfDrop(queue, files).map((f) => f.path)).toEqual(['/ok', '/bad', '/new']);
  });
});

describe('review gate', () => {
  const soft = (status: string) => ({ status }) as UserSoft;
  const review = (fileName: string) => ({ fileName }) as UserSoftReview;
  const files = [
    { name: 'a.exe', path: '/d/a.exe' },
    { name: 'Setup.EXE', path: '/d/Setup.EXE' },
  ];
  it.each([
    ['no software list', null, null, { kind: 'pass' }],
    ['an approved entry', [soft('reviewing'), soft('pass')], [], { kind: 'pass' }],
    ['a review of a later file, by name without case', [soft('reject')], [review('x.exe'), review(' setup.exe ')], { kind: 'wait', fileName: ' setup.exe ' }],
    ['the first matching review in list order', [], [review('A.exe'), review('setup.exe')], { kind: 'wait', fileName: 'A.exe' }],
    ['no matching review', [], [review('other.exe')], { kind: 'review', file: files[0] }],
    ['no review list', [soft('reviewing')], null, { kind: 'review', file: files[0] }],
  ])('%s', (_c, software, reviews, decision) => expect(reviewGate(files, software, reviews)).toEqual(decision));
});

describe('progress events', () => {
  it('moves forward by stage rank and ignores regressions, other runs and finished entries', () => {
    let q = [item('/a'), item('/b')];
    q = applyProgress(q, event('/a', 'timestamp', { detail: 'd' }));
    expect(q[0]).toMatchObject({ status: 'signing', stage: 'timestamp', stageLabel: 'label-timestamp', stageDetail: 'd' });
    const before = q;
    for (const e of [
      event('/a', 'sign'),
      event('/a', 'write', { runId: 'r2' }),
      event('/c', 'write'),
      event('/a', 'bogus' as SignProgressPayload['stage']),
    ]) {
      q = applyProgress(q, e);
      expect(q).toBe(before);
    }
    q = applyProgress(q, event('/a', 'write'));
    expect(q[0].stage).toBe('write');
    expect(q[1]).toBe(before[1]);
    q = applyProgress(q, event('/a', 'done', { timings: T }));
    expect(q[0]).toMatchObject({ status: 'success', stage: 'done', stageDetail: null, timings: T, error: undefined });
    expect(applyProgress(q, event('/a', 'failed', { error: 'x' }))).toBe(q);
  });

  it('takes the failure text from the event, else the entry, else the label', () => {
    const cases: [string | null, string | undefined, string][] = [
      ['boom', 'old', 'boom'],
      [null, 'old', 'old'],
      [null, undefined, 'label-failed'],
    ];
    for (const [payloadError, entryError, shown] of cases) {
      const q = applyProgress([item('/a', { error: entryError, stage: 'sign' })], event('/a', 'failed', { error: payloadError }));
      expect(q[0]).toMatchObject({ status: 'fail', stage: 'failed', error: shown });
    }
  });

  it('keeps the entry timings when "done" carries none; a first event applies without a stage', () => {
    const q = applyProgress([item('/a', { timings: T })], event('/a', 'done'));
    expect(q[0].timings).toBe(T);
    expect(applyProgress([item('/a')], event('/a', 'digest'))[0].stage).toBe('digest');
  });

  it('applies a batch as the same events one by one would, touching only the entries they change', () => {
    // A small generator, seeded, so that a failure repeats.
    let seed = 12345;
    const pick = <T,>(list: readonly T[]): T => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return list[seed % list.length];
    };
    const stages = ['digest', 'sign', 'timestamp', 'write', 'verify', 'done', 'failed'] as const;
    const paths = ['/a', '/b', '/c', '/d'];
    for (let round = 0; round < 50; round++) {
      const queue = [
        ...paths.map((p) => item(p)),
        item('/a', { id: 'other-run', runId: 'r2' }),
        item('/e', { id: 'pending', status: 'pending', runId: undefined }),
      ];
      const events = Array.from({ length: 12 }, () =>
        event(pick([...paths, '/e']), pick(stages), { runId: pick(['r1', 'r1', 'r2']), error: pick([null, 'e']), timings: pick([null, T]) }),
      );
      const oneByOne = events.reduce(applyProgress, queue);
      const batched = applyProgressBatch(queue, events);
      expect(batched).toEqual(oneByOne);
      batched.forEach((q, i) => {
        if (!events.some((e) => e.file === q.path && e.runId === q.runId)) expect(q).toBe(queue[i]);
      });
    }
    const q = [item('/a', { status: 'success' })];
    expect(applyProgressBatch(q, [event('/a', 'failed'), event('/b', 'sign')])).toBe(q);
    expect(applyProgressBatch(q, [])).toBe(q);
  });

  it('ranks done and failed alike at the top', () => {
    expect(stageRank('failed')).toBe(stageRank('done'));
    expect(stageRank('staple')).toBeLessThan(stageRank('done'));
    expect(stageRank(undefined)).toBe(0);
  });
});

describe('results of a run', () => {
  it('matches by path, the last result of a path counts, a missing one fails the entry', () => {
    const q = [item('/a'), item('/b'), item('/c'), item('/other', { runId: 'r2' })];
    const ids = new Set(q.map((x) => x.id));
    const out = applyResults(q, ids, 'r1', [
      result('/a', { ok: false, error: 'first', code: 'common_error', timings: null }),
      result('/b', { ok: false, error: null, code: 'rule_empty', timings: null }),
      result('/a', { notarize_error: 'n' }),
    ]);
    expect(out[0]).toMatchObject({ status: 'success', stage: 'done', stageLabel: '签名完成', timings: T, notarizeError: 'n' });
    expect(out[0].error).toBeUndefined();
    expect(out[1]).toMatchObject({ status: 'fail', stage: 'failed', stageLabel: '签名失败', error: '签名失败', failCode: 'rule_empty' });
    expect(out[2]).toMatchObject({ status: 'fail', stage: 'failed', error: '未收到该文件的签名结果' });
    expect(out[3]).toBe(q[3]);
  });

  it('start clears what an earlier run left', () => {
    const q = [item('/a', { status: 'fail', error: 'e', failCode: 'x', stage: 'failed', timings: T, notarizeError: 'n' })];
    expect(startRun(q, new Set([q[0].id]), 'r9')[0]).toEqual({ id: q[0].id, name: 'a', path: '/a', status: 'signing', runId: 'r9' });
  });
});

describe('runs the program kept', () => {
  it('adds each unknown run once per path, leaves runs already in the queue and applies what it kept', () => {
    const own = [item('/w/a.exe', { runId: 'mine', status: 'signing', stage: 'sign' })];
    const adopted = adoptRuns(own, [
      { runId: 'mine', files: ['/w/a.exe'], progress: [event('/w/a.exe', 'done', { runId: 'mine' })], ended: null },
      {
        runId: 'r1',
        files: ['/w/b.exe', '/w/b.exe', '/w/c.exe'],
        progress: [event('/w/b.exe', 'write'), event('/w/other.exe', 'done')],
        ended: null,
      },
      { runId: 'r1', files: ['/w/z.exe'], progress: [], ended: null },
    ]);
    expect(adopted[0]).toBe(own[0]);
    expect(adopted.map((q) => [q.path, q.name, q.runId, q.status, q.stage])).toEqual([
      ['/w/a.exe', 'a.exe', 'mine', 'signing', 'sign'],
      ['/w/b.exe', 'b.exe', 'r1', 'signing', 'write'],
      ['/w/c.exe', 'c.exe', 'r1', 'signing', undefined],
    ]);
  });

  it('ends a run with its results or fails each of its entries with its one error, and leaves other runs', () => {
    const queue = [item('/w/a.exe'), item('/w/b.exe'), item('/w/c.exe', { runId: 'r2' })];
    const withResults = applyRunEnd(queue, { runId: 'r1', results: [result('/w/a.exe')] });
    expect(withResults.map((q) => [q.path, q.status, q.error])).toEqual([
      ['/w/a.exe', 'success', undefined],
      ['/w/b.exe', 'fail', NO_RESULT_TEXT],
      ['/w/c.exe', 'signing', undefined],
    ]);
    const failed = applyRunEnd(queue, { runId: 'r1', error: '账户未就绪' });
    expect(failed.map((q) => [q.status, q.error])).toEqual([
      ['fail', '账户未就绪'],
      ['fail', '账户未就绪'],
      ['signing', undefined],
    ]);
    expect(applyRunEnd(queue, { runId: 'nobody', error: 'x' })).toBe(queue);
  });
});

describe('the bound on finished rows', () => {
  const queue = (statuses: QueueItem['status'][]) => statuses.map((status, i) => item(`/${i}`, { status }));

  it('drops the oldest finished rows past the bound and never a running or waiting one', () => {
    const q = queue(['success', 'signing', 'fail', 'pending', 'success', 'success']);
    expect(finishedBeyond(q, 4)).toEqual([]);
    expect(finishedBeyond(q, 2).map((x) => x.path)).toEqual(['/0', '/2']);
    expect(finishedBeyond(q, 0).map((x) => x.path)).toEqual(['/0', '/2', '/4', '/5']);
    expect(finishedBeyond(queue(['signing', 'pending']), 0)).toEqual([]);
  });

  it('keeps counting what left the list', () => {
    const gone = queue(['success', 'fail', 'success']);
    const earlier = addEarlier(addEarlier({ success: 0, fail: 0 }, gone), gone.slice(0, 1));
    expect(earlier).toEqual({ success: 3, fail: 1 });
    const listed = queue(['success', 'signing']);
    expect(headerText(listed, earlier)).toBe('6 个文件 · 4 成功 · 1 签名中 · 1 失败');
    expect(earlierText(earlier)).toBe('较早完成的 4 个文件已不在列表中显示');
    expect(earlierText({ success: 0, fail: 0 })).toBeNull();
  });
});

describe('texts', () => {
  it('header counts only what is above zero, in a fixed order', () => {
    expect(headerText([])).toBe('0 个文件');
    const q = [item('/1', { status: 'pending' }), item('/2', { status: 'fail' }), item('/3', { status: 'success' }), item('/4', { status: 'success' })];
    expect(headerText(q)).toBe('4 个文件 · 2 成功 · 1 失败 · 1 等待中');
  });

  const prefs = (over: Partial<SignPrefs>): SignPrefs => ({ ...defaultSignPrefs(), ...over });
  it.each([
    [prefs({}), 'SHA256 · 智能时间戳'],
    [prefs({ sha1: true, sha512: true, append: true, timestamp: { mode: 'none' } }), 'SHA1 + SHA256 + SHA512 · 不加时间戳 · 追加签名'],
    [prefs({ sha256: false, timestamp: { mode: 'server', address: 'http://t' } }), '未选择摘要 · 指定时间戳服务器'],
    [prefs({ timestamp: { mode: 'cloud', server: 'auto' } }), 'SHA256 · 云时间戳'],
    [prefs({ sha384: true, timestamp: { mode: 'cloud', server: 'Alpha' } }), 'SHA256 + SHA384 · 云时间戳：Alpha'],
  ])('preferences summary %#', (p, text) => expect(prefsSummary(p)).toBe(text));

  it.each([
    [T, '总耗时 3.27 秒    云签名 2.35 秒    时间戳 0.80 秒    本地处理 0.12 秒'],
    [{ ...T, cloud_timestamp: true }, '总耗时 3.27 秒    云签名+云时间戳 2.35 秒    本地处理 0.12 秒'],
    [{ ...T, notarize_ms: 1500 }, '总耗时 3.27 秒    云签名 2.35 秒    时间戳 0.80 秒    公证 1.50 秒    本地处理 0.12 秒'],
  ])('timings line %#', (t, text) => expect(timingsLine(t)).toBe(text));
});
