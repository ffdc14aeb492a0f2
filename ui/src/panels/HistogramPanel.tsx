// The histogram of the current photo as developed, log-scaled, fetched a
// moment after the last change; Nikon files one request at a time.
import { useContext, useEffect, useRef, useState } from 'preact/hooks';
import { computeHistogram } from '../api/commands';
import { currentPathOf, mainStore } from '../stores/mainStore';
import { defaultPhotoMeta, isNikonRaw, toSidecar } from '../stores/photoMeta';
import { useT } from '../i18n/translate';
import { histogramPoints, histogramScale, type HistogramCounts } from './developLogic';
import { PanelShown } from './panelShown';

let nikonChain: Promise<unknown> = Promise.resolve();

export function HistogramPanel() {
  const t = useT();
  const s = mainStore.state.value;
  const path = currentPathOf(s);
  const record = path === null ? null : s.metaByPath[path] ?? null;
  const key = record ? JSON.stringify([record.develop, record.transform]) : '';
  // While the section is collapsed (or on the other tab) nothing is asked;
  // the last histogram stays and is asked again on showing only when the
  // photo or its edits changed.
  const collapsed = !useContext(PanelShown);
  const asked = useRef<string | null>(null);
  const [histogram, setHistogram] = useState<HistogramCounts | null>(null);
  const [loading, setLoading] = useState(false);
  const sequence = useRef(0);

  useEffect(() => {
    if (path === null || collapsed) return;
    const wanted = JSON.stringify([path, key]);
    if (asked.current === wanted) return;
    asked.current = wanted;
    const id = ++sequence.current;
    const nikon = isNikonRaw(path);
    setLoading(true);
    const request = () => {
      const latest = mainStore.peek().metaByPath[path] ?? defaultPhotoMeta();
      return computeHistogram(path, toSidecar(latest)).then(
        (h) => {
          if (id !== sequence.current) return;
          if (h && h.r?.length) setHistogram(h);
          setLoading(false);
        },
        () => {
          if (id !== sequence.current) return;
          setHistogram(null);
          setLoading(false);
        },
      );
    };
    let sent = false;
    const timer = setTimeout(() => {
      if (id !== sequence.current) return;
      sent = true;
      if (nikon) nikonChain = nikonChain.then(() => (id === sequence.current ? request() : undefined));
      else void request();
    }, nikon ? 350 : 150);
    return () => {
      clearTimeout(timer);
      // an ask cut short before it went out is asked again
      if (!sent) asked.current = null;
    };
  }, [path, key, collapsed]);

  if (path === null) return <div class="c-hint">{t('common.unselected')}</div>;
  const scale = histogram ? histogramScale(histogram) : 0;
  return (
    <div class={loading ? 'p-histogram is-loading' : 'p-histogram'} data-testid="histogram">
      <svg viewBox="0 0 256 64" preserveAspectRatio="none" class="p-histogram__plot">
        {histogram && (
          <>
            <polygon points={histogramPoints(histogram.r, scale)} fill="#dc3c3cbf" />
            <polygon points={histogramPoints(histogram.g, scale)} fill="#3cc850a6" />
            <polygon points={histogramPoints(histogram.b, scale)} fill="#3c78f0bf" />
          </>
        )}
      </svg>
    </div>
  );
}
