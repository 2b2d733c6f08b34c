// pelk-server pages: small progressive enhancements. Every page works without this script; it
// only formats sizes, builds exact links, turns safe URLs into links,
// highlights code, links clicked line numbers, marks line ranges and copies commands.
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
      link.href = base + "/files/" + encodeURIComponent(name);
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
          else {
            // A shift-click makes a range from the line marked before.
            const marked = markedLines();
            const line = middle + 1;
            if (event.shiftKey && marked) {
              const first = Math.min(marked.first, line), last = Math.max(marked.first, line);
              window.location.hash = first === last ? "L" + first : "L" + first + "-L" + last;
            } else {
              window.location.hash = links[middle].id;
            }
            return;
          }
        }
      });
    });
  }

  // The lines that "#L10" or "#L10-L20" names, or null.
  function markedLines() {
    const match = /^#L(\d+)(?:-L(\d+))?$/.exec(window.location.hash);
    if (!match) return null;
    const a = Number(match[1]), b = match[2] ? Number(match[2]) : a;
    return { first: Math.min(a, b), last: Math.max(a, b) };
  }

  // Marks the lines of the fragment in the code view, brings the first into view and offers a
  // link to exactly them. A rendered Markdown file has no lines: its source view is shown instead.
  function markLineRange(root) {
    const view = root.querySelector(".code-view");
    if (!view) {
      const source = root.querySelector(".view-toggle a[href$='?plain=1']");
      if (source && markedLines()) window.location.replace(source.href + window.location.hash);
      return;
    }
    const numbers = view.querySelector(".line-numbers");
    const code = view.querySelector("pre.code");
    const permalink = root.querySelector("a[data-line-permalink]");
    if (!numbers || !code) return;
    const links = numbers.querySelectorAll("a[id]");
    function apply() {
      numbers.querySelectorAll("a.marked").forEach(function (link) { link.classList.remove("marked"); });
      view.classList.remove("has-marked");
      if (permalink) permalink.hidden = true;
      const marked = markedLines();
      if (!marked || marked.first < 1 || marked.first > links.length) return;
      const last = Math.min(marked.last, links.length);
      for (let line = marked.first; line <= last; ++line) links[line - 1].classList.add("marked");
      // The numbers share the code's line height: the band is measured from them.
      const top = links[marked.first - 1].getBoundingClientRect().top - code.getBoundingClientRect().top;
      const bottom = links[last - 1].getBoundingClientRect().bottom - code.getBoundingClientRect().top;
      view.style.setProperty("--marked-top", top + "px");
      view.style.setProperty("--marked-height", (bottom - top) + "px");
      view.classList.add("has-marked");
      if (permalink) {
        const fragment = marked.first === last ? "L" + last : "L" + marked.first + "-L" + last;
        // The server names the stored version shown, so that the link keeps showing these lines.
        const path = permalink.getAttribute("data-href") || window.location.pathname;
        permalink.href = path + window.location.search + "#" + fragment;
        permalink.textContent = marked.first === last ? "Link to line " + last : "Link to lines " + marked.first + "\u2013" + last;
        permalink.hidden = false;
      }
      links[marked.first - 1].scrollIntoView({ block: "center" });
    }
    window.addEventListener("hashchange", apply);
    apply();
  }

  // Times read relative to now ("3 days ago"); the exact time stays in the title.
  const RELATIVE_UNITS = [["year", 365 * 86400], ["month", 30 * 86400], ["week", 7 * 86400], ["day", 86400],
    ["hour", 3600], ["minute", 60], ["second", 1]];
  function relativeTimes(root) {
    if (typeof Intl === "undefined" || !Intl.RelativeTimeFormat) return;
    const format = new Intl.RelativeTimeFormat("en", { numeric: "auto" });
    root.querySelectorAll("time[datetime]").forEach(function (element) {
      const at = Date.parse(element.getAttribute("datetime"));
      if (Number.isNaN(at)) return;
      const seconds = (at - Date.now()) / 1000;
      for (const [unit, size] of RELATIVE_UNITS) {
        if (Math.abs(seconds) >= size || unit === "second") {
          element.textContent = format.format(Math.round(seconds / size), unit);
          break;
        }
      }
      if (!element.title) element.title = element.getAttribute("datetime");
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
    relativeTimes(root);
    linkWithinPackage(root);
    linkRemoteUrls(root);
    sortEntries(root);
    highlightCode(root);
    linkClickedLineNumbers(root);
    markLineRange(root);
    enableCopyButtons(root);
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", enhance);
  } else {
    enhance();
  }
})();
