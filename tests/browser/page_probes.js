// Measurements taken inside a page, for what axe-core leaves out: the non-text contrast of form
// field borders and of the focus ring (WCAG 1.4.11), the search landmarks and broken images. Needs contrast.js
// loaded first; defines globalThis.pelkProbes.
"use strict";

(function () {
  const contrast = globalThis.pelkContrast;

  // A short CSS path that names the element in a report.
  function selectorOf(element) {
    const parts = [];
    for (let node = element; node && node.nodeType === 1 && parts.length < 4; node = node.parentElement) {
      let part = node.localName;
      if (node.id) { parts.unshift(part + "#" + node.id); break; }
      if (node.classList.length) part += "." + Array.from(node.classList).join(".");
      const parent = node.parentElement;
      if (parent) {
        const same = Array.from(parent.children).filter((child) => child.localName === node.localName);
        if (same.length > 1) part += ":nth-of-type(" + (same.indexOf(node) + 1) + ")";
      }
      parts.unshift(part);
    }
    return parts.join(" > ");
  }

  // The colour behind an element: its own background and its ancestors', painted bottom up over
  // the canvas. Background images are not used by these pages.
  function effectiveBackground(element) {
    const layers = [];
    for (let node = element; node; node = node.parentElement) {
      const color = contrast.parseColor(getComputedStyle(node).backgroundColor);
      if (color && color[3] > 0) {
        layers.push(color);
        if (color[3] >= 1) break;
      }
    }
    const dark = matchMedia("(prefers-color-scheme: dark)").matches;
    let result = dark ? [18, 18, 18, 1] : [255, 255, 255, 1];
    for (let i = layers.length - 1; i >= 0; --i) result = contrast.blend(layers[i], result);
    return result;
  }

  function visible(element) {
    const box = element.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && getComputedStyle(element).visibility !== "hidden";
  }

  // Each visible text field's border against the colour inside it and the colour around it.
  function fieldBorders() {
    const fields = document.querySelectorAll("input:not([type=hidden]):not([type=submit]), select, textarea");
    return Array.from(fields).filter(visible).map(function (field) {
      const style = getComputedStyle(field);
      const border = contrast.parseColor(style.borderTopColor);
      const inside = effectiveBackground(field);
      const outside = effectiveBackground(field.parentElement);
      const painted = contrast.blend(border, outside);
      return {
        target: selectorOf(field),
        border: contrast.toHex(painted),
        inside: contrast.toHex(inside),
        outside: contrast.toHex(outside),
        width: style.borderTopWidth,
        ratio: Math.min(contrast.ratio(painted, inside), contrast.ratio(painted, outside)),
      };
    });
  }

  // The focused element's outline against what lies around it (the outline sits outside the
  // element, so the parent's background is behind it). Null when nothing is focused.
  function focusRing() {
    const element = document.activeElement;
    if (!element || element === document.body || element === document.documentElement) return null;
    const style = getComputedStyle(element);
    const outside = effectiveBackground(element.parentElement || element);
    const drawn = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0;
    const color = drawn ? contrast.blend(contrast.parseColor(style.outlineColor), outside) : null;
    return {
      target: selectorOf(element),
      style: style.outlineStyle,
      width: style.outlineWidth,
      color: color ? contrast.toHex(color) : null,
      background: contrast.toHex(outside),
      ratio: color ? contrast.ratio(color, outside) : 0,
    };
  }

  // Elements that are search landmarks: the <search> element and role="search".
  function searchLandmarks() {
    return Array.from(document.querySelectorAll("search, [role=search]")).map(selectorOf);
  }

  // Images that finished loading without a picture: a broken source, or one the page's policy
  // refused.
  function brokenImages() {
    return Array.from(document.images).filter((image) => image.complete && image.naturalWidth === 0)
        .map((image) => selectorOf(image) + " " + image.getAttribute("src"));
  }

  globalThis.pelkProbes = { selectorOf, effectiveBackground, fieldBorders, focusRing, searchLandmarks, brokenImages };
})();
