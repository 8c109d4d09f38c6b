async function (url, start, end) {
  const response = await fetch(url);
  const blob = await response.blob();
  const bytes = new Uint8Array(await blob.slice(start, Math.min(end, blob.size)).arrayBuffer());
  let text = "";
  for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  return { size: blob.size, type: blob.type, data: btoa(text) };
}
