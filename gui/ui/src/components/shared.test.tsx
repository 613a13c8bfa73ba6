import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import { Dialog } from './Dialog';
import { StatusMark } from './StatusMark';
import { Tooltip } from './Tooltip';

function Owner(props: { dismissible?: boolean; closeOnOverlayClick?: boolean }) {
  const [open, setOpen] = useState(true);
  const [requests, setRequests] = useState(0);
  return (
    <>
      <span data-testid="requests">{requests}</span>
      <Dialog
        open={open}
        onOpenChange={(o) => {
          setRequests((n) => n + 1);
          setOpen(o);
        }}
        title="标题"
        {...props}
      >
        body
      </Dialog>
    </>
  );
}

function overlay() {
  return document.querySelector('.dialog-overlay') as HTMLElement;
}

describe('dialog frame', () => {
  it.each([
    ['dismissible', {}, true, true],
    ['no overlay close', { closeOnOverlayClick: false }, true, false],
    ['not dismissible', { dismissible: false }, false, false],
  ])('%s', async (_case, props, escapeCloses, overlayCloses) => {
    const u = userEvent.setup();
    const first = render(<Owner {...props} />);
    expect(screen.queryByRole('button', { name: '关闭' }) !== null).toBe(escapeCloses);
    await u.keyboard('{Escape}');
    expect(screen.queryByRole('dialog') === null).toBe(escapeCloses);
    first.unmount();

    render(<Owner {...props} />);
    // The outside-click listener is armed one tick after opening.
    await act(() => new Promise((r) => setTimeout(r, 10)));
    // The modal layer turns pointer events off outside the panel; the overlay click is what a user does.
    await userEvent.setup({ pointerEventsCheck: 0 }).click(overlay());
    expect(screen.queryByRole('dialog') === null).toBe(overlayCloses);
  });
});

describe('dialog focus', () => {
  function Opener() {
    const [open, setOpen] = useState(false);
    return (
      <>
        <button type="button" onClick={() => setOpen(true)}>
          打开
        </button>
        <Dialog open={open} onOpenChange={setOpen} title="证书通知">
          <Tooltip text="https://r.example/x">
            <button type="button">点此续费</button>
          </Tooltip>
        </Dialog>
      </>
    );
  }

  it.each([
    ['a click', '{Click}'],
    ['Enter', '{Enter}'],
  ])('opened by %s, gives the panel the focus and opens no tooltip', async (_case, key) => {
    const u = userEvent.setup();
    render(<Opener />);
    if (key === '{Click}') await u.click(screen.getByRole('button', { name: '打开' }));
    else {
      screen.getByRole('button', { name: '打开' }).focus();
      await u.keyboard(key);
    }
    const dialog = await screen.findByRole('dialog', { name: '证书通知' });
    expect(dialog).toHaveFocus();
    expect(screen.queryByRole('tooltip')).not.toBeInTheDocument();
    // The keyboard still reaches the content from there.
    await u.tab();
    expect(screen.getByRole('button', { name: '点此续费' })).toHaveFocus();
  });
});

describe('dialog focus on close', () => {
  function Opener({ field }: { field: boolean }) {
    const [open, setOpen] = useState(false);
    return (
      <>
        <button type="button">之前</button>
        <button type="button" onClick={() => setOpen(true)}>
          打开
        </button>
        <Dialog open={open} onOpenChange={setOpen} title="确认" footer={<button onClick={() => setOpen(false)}>取消</button>}>
          {field ? <input aria-label="字段" autoFocus /> : 'body'}
        </Dialog>
      </>
    );
  }

  it.each([
    ['a click, closed by Escape', 'click', '{Escape}', false],
    ['Enter, closed by its cancel button', 'Enter', 'cancel', false],
    // WebKit does not focus a button on a click: the pressed control is the opener.
    ['a click that leaves the focus on the body, closed by Escape', 'unfocused click', '{Escape}', false],
    // A field of the dialog takes the focus before the dialog looks for its opener.
    ['a click, into a field that takes the focus', 'unfocused click', 'cancel', true],
    ['Enter, into a field that takes the focus', 'Enter', '{Escape}', true],
  ])('opened by %s, gives the focus back to the opener', async (_case, how, close, field = false) => {
    const u = userEvent.setup();
    render(<Opener field={field} />);
    const opener = screen.getByRole('button', { name: '打开' });
    if (how === 'click') await u.click(opener);
    else if (how === 'Enter') {
      opener.focus();
      await u.keyboard('{Enter}');
    } else {
      screen.getByRole('button', { name: '之前' }).focus();
      fireEvent.pointerDown(opener);
      (document.activeElement as HTMLElement).blur();
      fireEvent.click(opener);
    }
    const dialog = await screen.findByRole('dialog', { name: '确认' });
    if (close === 'cancel') await u.click(screen.getByRole('button', { name: '取消' }));
    else await u.keyboard(close);
    expect(dialog).not.toBeInTheDocument();
    expect(opener).toHaveFocus();
  });
});

describe('tooltip', () => {
  it('opens below the anchor with the right edges aligned and closes on scroll', () => {
    render(
      <Tooltip text="提示文字">
        <button type="button">anchor</button>
      </Tooltip>,
    );
    const anchor = screen.getByRole('button', { name: 'anchor' }).parentElement!;
    anchor.getBoundingClientRect = () => ({ top: 100, bottom: 120, left: 50, right: 200, width: 150, height: 20, x: 50, y: 100, toJSON() {} });
    act(() => screen.getByRole('button', { name: 'anchor' }).focus());
    const tip = screen.getByRole('tooltip');
    expect(tip).toHaveTextContent('提示文字');
    expect(tip.style.top).toBe('128px');
    expect(tip.style.right).toBe(`${window.innerWidth - 200}px`);
    act(() => {
      window.dispatchEvent(new Event('scroll'));
    });
    expect(screen.queryByRole('tooltip')).not.toBeInTheDocument();
  });

  it('opens above the anchor when asked and closes on resize and pointer exit', () => {
    render(
      <Tooltip text="上方" side="top">
        <span>anchor</span>
      </Tooltip>,
    );
    const anchor = screen.getByText('anchor').parentElement!;
    anchor.getBoundingClientRect = () => ({ top: 300, bottom: 320, left: 0, right: 100, width: 100, height: 20, x: 0, y: 300, toJSON() {} });
    fireEvent.pointerEnter(anchor);
    expect(screen.getByRole('tooltip').style.bottom).toBe(`${window.innerHeight - 300 + 8}px`);
    act(() => {
      window.dispatchEvent(new Event('resize'));
    });
    expect(screen.queryByRole('tooltip')).not.toBeInTheDocument();
    fireEvent.pointerEnter(anchor);
    fireEvent.pointerLeave(anchor);
    expect(screen.queryByRole('tooltip')).not.toBeInTheDocument();
  });
});

describe('status mark', () => {
  it.each([
    ['success', 'mark-success', '成功'],
    ['fail', 'mark-fail', '失败'],
    ['signing', 'mark-signing', '签名中'],
    ['pending', 'mark-idle', '等待中'],
  ])('%s shows %s named %s', (status, cls, name) => {
    const { container } = render(<StatusMark status={status} />);
    expect(container.firstElementChild).toHaveClass(cls);
    expect(screen.getByRole('img', { name })).toBe(container.firstElementChild);
  });
});
