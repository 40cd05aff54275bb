// Live statistics of one container as small graphs over the last minutes.
// Loaded as its own chunk together with the chart library.
import { useEffect, useRef, useState } from 'preact/hooks';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { Alert, Card } from '../components/ui';
import { t } from '../i18n';
import { BINARY_STEPS, bytes, percent } from '../lib/format';
import { usePageVisible } from '../lib/hooks';
import { useStatsStream } from '../lib/statsStream';
import type { ContainerStats } from '../lib/types';

/** Samples kept: five minutes at one every two seconds. */
const KEEP = 150;

interface Sample {
  t: number; // seconds
  cpu: number;
  mem: number;
  rx: number; // bytes per second since the previous sample
  tx: number;
  rd: number;
  wr: number;
}

/** 14:52:10, from seconds since the epoch. */
function clock(seconds: number): string {
  const d = new Date(seconds * 1000);
  const pad = (x: number) => String(x).padStart(2, '0');
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

interface Series {
  label: string;
  color: string;
}

function Chart({ data, series, format, floor = 1, binary = false }: { data: number[][]; series: Series[]; format: (v: number) => string; floor?: number; binary?: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);

  useEffect(() => {
    const el = box.current!;
    const axis = { stroke: '#8a94a3', grid: { stroke: 'rgba(128,128,128,0.15)', width: 1 }, ticks: { show: false } };
    const opts: uPlot.Options = {
      width: Math.max(200, el.clientWidth),
      height: 150,
      legend: { show: false },
      cursor: { drag: { x: false, y: false } },
      // From zero to a little above the highest value, and at least up to `floor`.
      scales: { x: { time: true }, y: { range: (_u, _min, max) => [0, Math.max((max || 0) * 1.15, floor)] } },
      axes: [
        { ...axis, space: 80, values: (_u, vals) => vals.map((v) => clock(v)) },
        // Byte axes step in powers of two, so that their labels read as whole binary units.
        { ...axis, size: 72, values: (_u, vals) => vals.map(format), ...(binary ? { incrs: BINARY_STEPS } : {}) },
      ],
      series: [{}, ...series.map((s) => ({ label: s.label, stroke: s.color, width: 2, fill: s.color + '22', points: { show: false } }))],
    };
    plot.current = new uPlot(opts, data as uPlot.AlignedData, el);
    const ro = new ResizeObserver(() => plot.current?.setSize({ width: Math.max(200, el.clientWidth), height: 150 }));
    ro.observe(el);
    return () => {
      ro.disconnect();
      plot.current?.destroy();
      plot.current = null;
    };
  }, []);

  useEffect(() => {
    plot.current?.setData(data as uPlot.AlignedData);
  }, [data]);

  return <div class="chart" ref={box} />;
}

function Legend({ items }: { items: { label: string; color: string; value: string }[] }) {
  return (
    <div class="legend">
      {items.map((i) => (
        <span key={i.label}>
          <span class="swatch" style={{ background: i.color }} /> {i.label} <strong>{i.value}</strong>
        </span>
      ))}
    </div>
  );
}

const BLUE = '#2f80ed';
const GREEN = '#27a563';
const ORANGE = '#e8852a';
const PURPLE = '#9b51e0';

export function Stats({ id, running }: { id: string; running: boolean }) {
  const [samples, setSamples] = useState<Sample[]>([]);
  const [last, setLast] = useState<ContainerStats>();
  const [error, setError] = useState<string>();
  const visible = usePageVisible();
  const prev = useRef<(ContainerStats & { at: number }) | undefined>(undefined);

  // The figures come with the server's stream of all containers; this
  // container's record is picked from each.
  const feed = useStatsStream(running && visible);
  const all = feed.data;
  useEffect(() => {
    if (feed.error) setError(feed.error.message);
  }, [feed.error]);
  useEffect(() => {
    if (!all) return;
    const s = all.containers.find((c) => c.id === id || c.name === id || c.id.startsWith(id));
    if (!s) return;
    if (s.error) {
      setError(s.error);
      return;
    }
    const at = all.timestamp / 1000;
    const p = prev.current;
    if (p && at <= p.at) return;
    const dt = p ? Math.max(0.001, at - p.at) : 0;
    const rate = (now: number | undefined, before: number | undefined) => (p && now !== undefined && before !== undefined && now >= before ? (now - before) / dt : 0);
    const sample: Sample = {
      t: at,
      cpu: s.cpuPercent,
      mem: s.memoryUsage,
      rx: rate(s.networkRx, p?.networkRx),
      tx: rate(s.networkTx, p?.networkTx),
      rd: rate(s.blockRead, p?.blockRead),
      wr: rate(s.blockWrite, p?.blockWrite),
    };
    prev.current = { ...s, at };
    setLast(s);
    setError(undefined);
    if (p) setSamples((old) => [...old.slice(-(KEEP - 1)), sample]);
  }, [all, id]);

  if (!running) {
    return <Alert tone="info" title={t('stats.notRunning')}>{t('stats.whileRuns')}</Alert>;
  }
  const times = samples.map((s) => s.t);
  const col = (f: (s: Sample) => number) => samples.map(f);
  const hasBlock = last?.blockRead !== undefined;
  const lastSample = samples[samples.length - 1];
  return (
    <>
      {error && (
        <Alert title={t('stats.samplingFailed')}>
          <span class="server-message">{error}</span>
        </Alert>
      )}
      <p class="muted small">{t('stats.about')}</p>
      <div class="chart-grid">
        <Card title={t('overview.cpu')}>
          <Legend items={[{ label: t('overview.cpu'), color: BLUE, value: percent(last?.cpuPercent, 2) }]} />
          <Chart data={[times, col((s) => s.cpu)]} series={[{ label: t('stats.cpuPercent'), color: BLUE }]} format={(v) => percent(v, 2, true)} floor={1} />
        </Card>
        <Card title={t('overview.memory')}>
          <Legend
            items={[
              {
                label: t('stats.inUse'),
                color: GREEN,
                value: last ? t('stats.memoryValue', { used: bytes(last.memoryUsage), limit: bytes(last.memoryLimit), percent: percent(last.memoryPercent, 1) }) : '–',
              },
            ]}
          />
          <Chart data={[times, col((s) => s.mem)]} series={[{ label: t('overview.memory'), color: GREEN }]} format={bytes} floor={1 << 20} binary />
        </Card>
        <Card title={t('container.network')}>
          <Legend
            items={[
              { label: t('stats.in'), color: ORANGE, value: `${bytes(lastSample?.rx ?? 0)}/s` },
              { label: t('stats.out'), color: PURPLE, value: `${bytes(lastSample?.tx ?? 0)}/s` },
            ]}
          />
          <Chart
            data={[times, col((s) => s.rx), col((s) => s.tx)]}
            series={[
              { label: t('stats.in'), color: ORANGE },
              { label: t('stats.out'), color: PURPLE },
            ]}
            format={(v) => `${bytes(v)}/s`}
            floor={1024}
            binary
          />
        </Card>
        <Card title={t('stats.block')}>
          {hasBlock ? (
            <>
              <Legend
                items={[
                  { label: t('stats.read'), color: BLUE, value: `${bytes(lastSample?.rd ?? 0)}/s` },
                  { label: t('stats.write'), color: ORANGE, value: `${bytes(lastSample?.wr ?? 0)}/s` },
                ]}
              />
              <Chart
                data={[times, col((s) => s.rd), col((s) => s.wr)]}
                series={[
                  { label: t('stats.read'), color: BLUE },
                  { label: t('stats.write'), color: ORANGE },
                ]}
                format={(v) => `${bytes(v)}/s`}
                floor={1024}
            binary
              />
            </>
          ) : (
            <p class="muted pad">{t('stats.noBlock')}</p>
          )}
        </Card>
      </div>
    </>
  );
}
