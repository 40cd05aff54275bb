// Pulling an image with its progress: one bar per layer and an overall bar,
// fed by the Engine's pull stream. Used by the pull form of the images page
// and by the pull buttons of image search.
import { useRef, useState } from 'preact/hooks';
import { ApiError, stream } from '../lib/api';
import { t } from '../i18n';
import { bytes, percent } from '../lib/format';
import { applyPullEvent, layerRow, newPullView, pullReference, type PullEventPayload, type PullView } from '../lib/pull';
import { toast } from '../lib/toast';
import { Alert, Progress } from './ui';

export interface Pull {
  view: PullView | null;
  busy: boolean;
  /** The full reference being pulled. */
  image: string;
  /** Pulls; resolves with whether the pull completed. */
  start: (image: string, tag?: string) => Promise<boolean>;
  /** Stops following the stream (the Engine may finish the pull anyway). */
  stop: () => void;
}

export function usePull(onPulled?: () => void): Pull {
  const [view, setView] = useState<PullView | null>(null);
  const [busy, setBusy] = useState(false);
  const [image, setImage] = useState('');
  const ctl = useRef<AbortController | null>(null);

  async function start(name: string, tag = ''): Promise<boolean> {
    if (ctl.current) return false;
    // The whole reference goes as the image: the tag then cannot be lost to
    // a colon of a registry port.
    const ref = pullReference(name, tag);
    if (!ref) {
      setView({ ...newPullView(), state: 'failed', errors: [t('pull.needName')] });
      return false;
    }
    setBusy(true);
    setImage(ref);
    let v = newPullView();
    setView(v);
    const c = new AbortController();
    ctl.current = c;
    try {
      await stream('images/pull', {
        method: 'POST',
        body: { image: ref, tag: '' },
        signal: c.signal,
        onEvent: (ev, data) => {
          let payload: PullEventPayload;
          try {
            payload = JSON.parse(data);
          } catch {
            return;
          }
          v = applyPullEvent(v, ev, payload);
          setView(v);
        },
      });
      if (v.state === 'running') {
        v = { ...v, state: 'failed', errors: [...v.errors, t('pull.ended')] };
        setView(v);
      }
      if (v.state === 'complete') toast('ok', t('pull.pulled', { image: v.image }));
    } catch (err) {
      if ((err as Error).name === 'AbortError') {
        v = { ...v, state: 'failed', errors: [...v.errors, t('pull.stopped')] };
      } else {
        v = { ...v, state: 'failed', errors: [...v.errors, err instanceof ApiError ? err.message : t('pull.brokeOff', { message: (err as Error).message })] };
      }
      setView(v);
    } finally {
      setBusy(false);
      ctl.current = null;
      onPulled?.();
    }
    return v.state === 'complete';
  }

  return { view, busy, image, start, stop: () => ctl.current?.abort() };
}

export function PullProgress({ view, title }: { view: PullView; title?: string }) {
  return (
    <div class="pull-progress" data-state={view.state}>
      <div class="pull-overall">
        <div class="pull-overall-head">
          <strong>
            {view.state === 'complete'
              ? t('pull.pulled', { image: view.image })
              : view.state === 'failed'
                ? t('pull.failed')
                : title
                  ? t('pull.pulling', { image: title })
                  : t('pull.pullingAny')}
          </strong>
          <span class="num">{percent(Math.floor(view.overall), 0)}</span>
        </div>
        <Progress value={view.overall} label={t('pull.overall')} tone={view.state === 'failed' ? 'bad' : view.state === 'complete' ? 'ok' : undefined} />
        {view.status && <div class="muted small break">{view.status}</div>}
      </div>
      {view.errors.map((m, i) => (
        <Alert key={i}>
          <span class="server-message">{m}</span>
        </Alert>
      ))}
      {view.layers.length > 0 && (
        <ul class="layers">
          {view.layers.map((l) => {
            const row = layerRow(l, bytes);
            return (
              <li key={l.id} class="layer" data-done={l.done ? 'true' : 'false'}>
                <span class="mono layer-id">{l.id}</span>
                <Progress value={row.value} label={t('pull.layer', { id: l.id })} tone={l.done ? 'ok' : undefined} />
                <span class="layer-status">{row.text}</span>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
