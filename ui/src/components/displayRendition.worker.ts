// Makes a display-size picture of a large photo off the page's thread: the
// photo is fetched, decoded and scaled here, so that showing it costs the
// page one small copy instead of decoding and scaling the full-size picture
// while it paints. One message in, one out.
interface Job {
  id: number;
  url: string;
  width: number;
  height: number;
}

self.onmessage = async (e: MessageEvent<Job>) => {
  const { id, url, width, height } = e.data;
  try {
    const response = await fetch(url);
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    let blob: Blob | null = await response.blob();
    const bitmap = await createImageBitmap(blob, {
      resizeWidth: width, resizeHeight: height, resizeQuality: 'medium', imageOrientation: 'from-image',
    } as ImageBitmapOptions);
    blob = null;
    // The pixels travel as a plain buffer and the bitmap is freed here, on the
    // thread that made it: WebKitGTK aborted the web process ("pas panic")
    // when bitmaps made in a worker were freed on the page's thread.
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const ctx = canvas.getContext('2d');
    if (!ctx) throw new Error('no 2D context');
    ctx.drawImage(bitmap, 0, 0);
    bitmap.close();
    const pixels = ctx.getImageData(0, 0, canvas.width, canvas.height);
    (self as unknown as Worker).postMessage(
      { id, width: pixels.width, height: pixels.height, pixels: pixels.data.buffer }, [pixels.data.buffer],
    );
  } catch (err) {
    (self as unknown as Worker).postMessage({ id, error: String(err) });
  }
};
