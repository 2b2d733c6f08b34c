// pelk-server pages: small progressive enhancements. Every page works without this script; it
// only formats sizes, builds exact links, turns safe URLs into links,
// highlights code, links clicked line numbers and copies commands.
// Uploaded text is only ever placed with textContent or attributes, never parsed as markup.
"use strict";

(function () {
  const UNITS = ["B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"];

  function humanSize(text) {
    let bytes;
    try { bytes = BigInt(text); } catch (e) { return null; }
    if (bytes < 1024n) return bytes.toString() + " B";
    let value = Number(bytes);
    let unit = 0;
    while (value >= 1024 && unit < UNITS.length - 1) { value /= 1024; unit++; }
    return (value >= 100 ? value.toFixed(0) : value.toFixed(1)) + " " + UNITS[unit];
  }

  function exactBytes(text) {
    try { return BigInt(text).toLocaleString("en-US") + " bytes"; } catch (e) { return text + " bytes"; }
  }

  // Sizes: the exact count stays in the value attribute and the tooltip.
  function formatSizes(root) {
    root.querySelectorAll("data.size[value]").forEach(function (element) {
      const value = element.getAttribute("value");
      const human = humanSize(value);
      if (human === null) return;
      element.textContent = human;
      element.title = exactBytes(value);
    });
  }

  // "/packages/NAME..." as the browser sent it, so links use the directory name even when the
  // configured name differs from it.
  function packageBase() {
    const match = /^\/packages\/([^\/?#]+)/.exec(window.location.pathname);
    return match ? "/packages/" + match[1] : null;
  }

  function linkWithinPackage(root) {
    const base = packageBase();
    if (base === null) return;
    root.querySelectorAll("a[data-package-link]").forEach(function (link) {
      const rest = link.dataset.packageLink;
      link.href = rest ? base + "/" + rest : base;
    });
    root.querySelectorAll("a[data-file-entry]").forEach(function (link) {
      const name = link.dataset.fileEntry;
      // The browser refuses hidden names; show those as plain text rather than a broken link.
      if (name.startsWith(".")) {
        const text = document.createElement("span");
        text.textContent = link.textContent;
        link.replaceWith(text);
        return;
      }
      link.href = base + "/files/" + encodeURIComponent(name);
    });
    // The repository view's path, opened in the file browser.
    root.querySelectorAll("a[data-browse-requested]").forEach(function (link) {
      const match = /\/~repo\/(.*)$/.exec(window.location.pathname);
      if (match) link.href = base + "/files/" + match[1];
    });
  }

  // A remote URL becomes a link only when it is an absolute http or https URL.
  function linkRemoteUrls(root) {
    root.querySelectorAll("[data-remote-url]").forEach(function (element) {
      const text = element.dataset.remoteUrl;
      let url;
      try { url = new URL(text); } catch (e) { return; }
      if (url.protocol !== "http:" && url.protocol !== "https:") return;
      const link = document.createElement("a");
      link.href = url.href;
      link.rel = "noopener noreferrer nofollow";
      link.textContent = text;
      element.replaceChildren(link);
    });
  }

  function showRequestedPath(root) {
    const output = root.querySelector("#requested-path");
    if (!output) return;
    const match = /\/~repo\/(.*)$/.exec(window.location.pathname);
    if (!match) return;
    let path;
    try { path = decodeURIComponent(match[1]); } catch (e) { path = match[1]; }
    output.textContent = "/" + path;
  }

  // Folders first, then names, as a file browser shows them.
  function sortEntries(root) {
    root.querySelectorAll("tbody[data-sort-entries]").forEach(function (body) {
      const rows = Array.from(body.rows);
      rows.sort(function (a, b) {
        const dirA = a.dataset.dir === "true", dirB = b.dataset.dir === "true";
        if (dirA !== dirB) return dirA ? -1 : 1;
        return (a.dataset.name || "").localeCompare(b.dataset.name || "");
      });
      rows.forEach(function (row) { body.appendChild(row); });
    });
  }

  // Highlighting by the bundled highlighter, when it loaded; very long files stay plain, since
  // highlighting them would hold the page for seconds.
  const MAX_HIGHLIGHTED_CHARACTERS = 300000;
  function highlightCode(root) {
    if (typeof window.hljs === "undefined") return;
    root.querySelectorAll("code[data-highlight]").forEach(function (element) {
      if (element.textContent.length > MAX_HIGHLIGHTED_CHARACTERS) return;
      window.hljs.highlightBlock(element);
    });
    // Fenced code in Markdown names its language; one the highlighter lacks stays plain.
    root.querySelectorAll(".markdown-body pre > code[class^='language-']").forEach(function (element) {
      const language = element.className.slice("language-".length);
      if (!window.hljs.getLanguage(language) || element.textContent.length > MAX_HIGHLIGHTED_CHARACTERS) return;
      window.hljs.highlightBlock(element);
    });
  }

  // The line numbers are inert (no tab stop per line, nothing read aloud), which also stops their
  // links from taking clicks: a click in that column links the line it falls on.
  function linkClickedLineNumbers(root) {
    root.querySelectorAll(".code-view").forEach(function (view) {
      const numbers = view.querySelector(".line-numbers[inert]");
      if (!numbers) return;
      view.addEventListener("click", function (event) {
        const column = numbers.getBoundingClientRect();
        if (event.clientX < column.left || event.clientX > column.right) return;
        const links = numbers.querySelectorAll("a[id]");
        let low = 0, high = links.length - 1;
        while (low <= high) {
          const middle = (low + high) >> 1;
          const line = links[middle].getBoundingClientRect();
          if (event.clientY < line.top) high = middle - 1;
          else if (event.clientY >= line.bottom) low = middle + 1;
          else { window.location.hash = links[middle].id; return; }
        }
      });
    });
  }

  // Copy buttons: shown only where the script runs; the command stays selectable without them.
  function enableCopyButtons(root) {
    root.querySelectorAll("button[data-copy-target]").forEach(function (button) {
      const source = document.getElementById(button.dataset.copyTarget);
      if (!source) return;
      button.hidden = false;
      button.addEventListener("click", function () {
        const text = source.textContent;
        const done = function () {
          button.textContent = "Copied";
          setTimeout(function () { button.textContent = "Copy"; }, 2000);
        };
        if (navigator.clipboard && window.isSecureContext) {
          navigator.clipboard.writeText(text).then(done, function () {});
          return;
        }
        // Plain http on another host has no clipboard API: copy the selection instead.
        const range = document.createRange();
        range.selectNodeContents(source);
        const selection = window.getSelection();
        selection.removeAllRanges();
        selection.addRange(range);
        try { if (document.execCommand("copy")) done(); } catch (e) { /* the text stays selected */ }
      });
    });
  }

  function enhance() {
    const root = document;
    formatSizes(root);
    linkWithinPackage(root);
    linkRemoteUrls(root);
    showRequestedPath(root);
    sortEntries(root);
    highlightCode(root);
    linkClickedLineNumbers(root);
    enableCopyButtons(root);
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", enhance);
  } else {
    enhance();
  }
})();
