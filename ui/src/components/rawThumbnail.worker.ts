// Scales a developed RAW preview to a PNG thumbnail of at most 640 pixels.
// One message in (the source address), one out (a PNG blob, or null).
const LIMIT = 640;
const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

async function thumbnail(url: string): Promise<Blob | null> {
  const response = await fetch(url);
  if (!response.ok) return null;
  const blob = await response.blob();
  const head = new Uint8Array(await blob.slice(0, 24).arrayBuffer());
  let bitmap: ImageBitmap;
  if (head.length === 24 && PNG_SIGNATURE.every((b, i) => head[i] === b)) {
    const view = new DataView(head.buffer);
    const width = view.getUint32(16);
    const height = view.getUint32(20);
    if (width > 0 && height > 0) {
      const s = Math.min(1, LIMIT / Math.max(width, height));
      bitmap = await createImageBitmap(blob, {
        resizeWidth: Math.max(1, Math.round(width * s)), resizeHeight: Math.max(1, Math.round(height * s)), resizeQuality: 'low',
      });
    } else {
      bitmap = await createImageBitmap(blob);
    }
  } else {
    bitmap = await createImageBitmap(blob);
  }
  try {
    const scale = Math.min(1, LIMIT / Math.max(bitmap.width, bitmap.height));
    const canvas = new OffscreenCanvas(Math.max(1, Math.round(bitmap.width * scale)), Math.max(1, Math.round(bitmap.height * scale)));
    const ctx = canvas.getContext('2d');
    if (!ctx) return null;
    ctx.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
    return await canvas.convertToBlob({ type: 'image/png' });
  } finally {
    bitmap.close();
  }
}

self.onmessage = (e: MessageEvent<string>) => {
  thumbnail(e.data).then(
    (blob) => (self as unknown as Worker).postMessage(blob),
    () => (self as unknown as Worker).postMessage(null),
  );
};
