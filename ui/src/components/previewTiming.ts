// The stages of bringing a photo on screen, told as window events so that
// the keypress-to-photo benchmark can see where the time goes: "source" (the
// address is known), "loaded" (the bytes are in), "decoded", "painted" (a
// frame with the photo has been presented) and "thumb" (a frame with the
// photo's thumbnail standing in has been presented). Nothing is kept.
export type PreviewStage = 'source' | 'loaded' | 'decoded' | 'painted' | 'thumb';

export function notePreview(stage: PreviewStage, path: string): void {
  window.dispatchEvent(new CustomEvent('tarvilo:preview', { detail: { stage, path, t: performance.now() } }));
}
