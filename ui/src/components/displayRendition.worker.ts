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
    (self as unknown as Worker).postMessage({ id, bitmap }, [bitmap]);
  } catch (err) {
    (self as unknown as Worker).postMessage({ id, error: String(err) });
  }
};
