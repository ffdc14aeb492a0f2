export function SizeControl(p: { value: number; min: number; max: number; step: number; title: string; onChange: (v: number) => void }) {
  return (
    <div class="c-size-control" title={p.title}>
      <span class="c-size-control__icon c-size-control__icon--small" aria-hidden="true" />
      <input
        type="range"
        min={p.min}
        max={p.max}
        step={p.step}
        value={p.value}
        aria-label={p.title}
        onInput={(e) => p.onChange(Number((e.currentTarget as HTMLInputElement).value))}
      />
      <span class="c-size-control__icon c-size-control__icon--large" aria-hidden="true" />
      <span class="c-size-control__value">{Math.round(p.value)}</span>
    </div>
  );
}
