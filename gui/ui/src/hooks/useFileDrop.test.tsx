import { act, render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { InputFile } from '../bridge/types';
import { FakeHost, installHost } from '../test/renderPage';
import { toInputFile, useFileDrop } from './useFileDrop';

describe('dropped files', () => {
  it.each([
    ['/home/me/app.exe', 'app.exe'],
    ['C:\\Users\\me\\setup.msi', 'setup.msi'],
    ['C:\\Users\\me/mixed\\tool.dll', 'tool.dll'],
    ['/home/me/folder/', '/home/me/folder/'],
    ['C:\\Builds\\', 'C:\\Builds\\'],
    ['plain.exe', 'plain.exe'],
  ])('%s is named %s', (path, name) => expect(toInputFile(path)).toEqual({ name, path }));

  it('asks for focus, hands every mounted user the files in order, then leaves', () => {
    const host = installHost(new FakeHost());
    const seen: string[] = [];
    function User({ id }: { id: string }) {
      useFileDrop(
        (files: InputFile[]) => seen.push(`${id}:drop:${files.map((f) => f.name).join(',')}`),
        () => seen.push(`${id}:enter`),
        () => seen.push(`${id}:leave`),
      );
      return null;
    }
    const view = render(
      <>
        <User id="a" />
        <User id="b" />
      </>,
    );
    act(() => host.drop(['/x/one.exe', '/x/two.dll']));
    expect(host.callsOf('shell:window.set_focus')).toHaveLength(2);
    expect(seen.filter((s) => s.startsWith('a:'))).toEqual(['a:enter', 'a:enter', 'a:drop:one.exe,two.dll', 'a:leave']);
    expect(seen).toContain('b:drop:one.exe,two.dll');

    act(() => host.emit('shell:drag-leave', {}));
    expect(seen.at(-1)).toBe('b:leave');

    view.unmount();
    expect(host.listenerCount('shell:drag-drop')).toBe(0);
  });

  it('ignores a refused focus request', () => {
    const host = installHost(new FakeHost().fail('shell:window.set_focus', 'no window'));
    const got: InputFile[][] = [];
    function User() {
      useFileDrop((files) => got.push(files));
      return null;
    }
    render(<User />);
    act(() => host.drop(['/x/a.exe']));
    expect(got).toEqual([[{ name: 'a.exe', path: '/x/a.exe' }]]);
  });
});
