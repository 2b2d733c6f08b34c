// Colour contrast as WCAG 2 defines it: relative luminance of sRGB colours and the ratio
// (L1 + 0.05) / (L2 + 0.05). Loaded both by node (the self-check) and into pages (the probes), so
// it stays plain script: it defines globalThis.pelkContrast and, under node, module.exports.
"use strict";

(function (scope) {
  // "rgb(1, 2, 3)", "rgba(1, 2, 3, 0.5)", "rgb(1 2 3 / 50%)" or "color(srgb 0.1 0.2 0.3 / 0.5)" as
  // [red, green, blue, alpha] with channels in 0..255 and alpha in 0..1; null for anything else.
  function parseColor(text) {
    const srgb = /^color\(srgb\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)(?:\s*\/\s*([\d.]+)(%?))?\)$/.exec(text);
    if (srgb) {
      const alpha = srgb[4] === undefined ? 1 : Number(srgb[4]) / (srgb[5] ? 100 : 1);
      return [Number(srgb[1]) * 255, Number(srgb[2]) * 255, Number(srgb[3]) * 255, alpha];
    }
    const rgb = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)(?:\s*[,/]\s*([\d.]+)(%?))?\s*\)$/.exec(text);
    if (rgb) {
      const alpha = rgb[4] === undefined ? 1 : Number(rgb[4]) / (rgb[5] ? 100 : 1);
      return [Number(rgb[1]), Number(rgb[2]), Number(rgb[3]), alpha];
    }
    const hex = /^#([0-9a-f]{6})$/i.exec(text);
    if (hex) {
      const value = parseInt(hex[1], 16);
      return [(value >> 16) & 255, (value >> 8) & 255, value & 255, 1];
    }
    return null;
  }

  // `top` painted over the opaque `bottom`.
  function blend(top, bottom) {
    const alpha = top[3];
    return [0, 1, 2].map((i) => top[i] * alpha + bottom[i] * (1 - alpha)).concat([1]);
  }

  function luminance(color) {
    const linear = color.slice(0, 3).map(function (channel) {
      const value = channel / 255;
      return value <= 0.04045 ? value / 12.92 : Math.pow((value + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2];
  }

  function ratio(first, second) {
    const a = luminance(first), b = luminance(second);
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  }

  function toHex(color) {
    return "#" + color.slice(0, 3).map((c) => Math.round(c).toString(16).padStart(2, "0")).join("");
  }

  const api = { parseColor, blend, luminance, ratio, toHex };
  scope.pelkContrast = api;
  if (typeof module !== "undefined" && module.exports) module.exports = api;
})(typeof globalThis !== "undefined" ? globalThis : this);
