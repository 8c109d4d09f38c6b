async function (milliseconds) {
  return await new Promise((resolve) => {
    let done = false, quiet = null, deadline = null, observer = null;
    const finish = (value) => {
      if (done) return;
      done = true;
      clearTimeout(quiet);
      clearTimeout(deadline);
      if (observer) observer.disconnect();
      resolve(value);
    };
    quiet = setTimeout(() => finish(true), milliseconds);
    deadline = setTimeout(() => finish(false), 5000);
    observer = new MutationObserver(() => {
      if (done) return;
      clearTimeout(quiet);
      quiet = setTimeout(() => finish(true), milliseconds);
    });
    observer.observe(document, { attributes: true, childList: true, characterData: true, subtree: true });
  });
}
