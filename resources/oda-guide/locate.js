// Finds the converter installer for this machine on the vendor's download
// page. Runs in an isolated world and only reads the page. The guide fills
// in __GUIDE_ORIGIN__, __TARGET_ID__ (JSON strings) and __SCROLL_MODE__.
(function () {
  "use strict";
  var GUIDE_ORIGIN = __GUIDE_ORIGIN__;
  var TARGET_ID = __TARGET_ID__;
  var SCROLL_MODE = __SCROLL_MODE__;
  var GUIDE_PATH = "/guestfiles/oda_file_converter";
  var LINK_PATH = "/guestfiles/get";
  function answer(o) { return JSON.stringify(o); }

  var loc = window.location;
  if (loc.protocol !== "https:" || loc.origin !== GUIDE_ORIGIN ||
      loc.pathname.replace(/\/$/, "") !== GUIDE_PATH)
    return answer({ state: "outside" });

  var documentId = performance.timeOrigin;
  var readyState = document.readyState;
  if (readyState === "loading")
    return answer({ state: "waiting", documentId: documentId, readyState: readyState });

  // The vendor's Linux build is its Debian package; the .rpm and .AppImage
  // rows are not for this installer. Unverified against the live page.
  var rules = {
    "windows-x64": { file: /^ODAFileConverter_.*(?:amd64|x64).*\.(?:msi|exe)$/i,
                     row: /Windows\s*\d+(?:\.\d+)*\s+or\s+later\s*\(x64\)/i },
    "macos-arm64": { file: /^ODAFileConverter_.*macOsX[_-](?:arm64|aarch64)[_-].*\.dmg$/i,
                     row: /Mac\s*OS(?:\s*X)?\s*\d+(?:\.\d+)*\s+(?:arm64|aarch64)\s+or\s+later\s*\(Apple\s+Chip\)/i },
    "linux-x64": { file: /^ODAFileConverter_.*lnxX64.*\.deb$/i, row: /Linux/i }
  };
  var rule = rules[TARGET_ID];
  if (!rule)
    return answer({ state: "unsupported", documentId: documentId, readyState: readyState });

  function hiddenStyle(el) {
    var style = window.getComputedStyle(el);
    return style.visibility === "hidden" || style.display === "none";
  }
  function rowMatches(link) {
    var el = link.parentElement;
    for (var level = 0; el && level < 4; ++level, el = el.parentElement) {
      var text = (el.textContent || "").replace(/\s+/g, " ").trim();
      if (text.length < 400 && rule.row.test(text))
        return true;
    }
    return false;
  }

  var candidates = [];
  var links = document.querySelectorAll("a[href]");
  for (var i = 0; i < links.length; ++i) {
    var link = links[i];
    var raw = link.getAttribute("href") || "";
    if (raw.indexOf("ODAFileConverter_") < 0)
      continue;
    var url;
    try { url = new URL(raw, document.baseURI); } catch (e) { continue; }
    if (url.protocol !== "https:" || url.origin !== GUIDE_ORIGIN || url.pathname !== LINK_PATH)
      continue;
    var name = url.searchParams.get("filename") || "";
    if (!rule.file.test(name))
      continue;
    var box = link.getBoundingClientRect();
    if (box.width < 5 || box.height < 5 || hiddenStyle(link))
      continue;
    if (rowMatches(link))
      candidates.push(link);
  }
  if (candidates.length === 0)
    return answer({ state: "missing", documentId: documentId, readyState: readyState });
  if (candidates.length > 1)
    return answer({ state: "ambiguous", documentId: documentId, readyState: readyState });

  var target = candidates[0];
  var vw = window.innerWidth, vh = window.innerHeight;
  if (SCROLL_MODE === 1) {
    target.scrollIntoView({ block: "center", inline: "nearest", behavior: "instant" });
  } else if (SCROLL_MODE === 2) {
    var top = target.getBoundingClientRect().top;
    var margin = Math.max(80, Math.min(120, 0.2 * vh));
    window.scrollBy({ top: top - margin, left: 0, behavior: "instant" });
  }
  var r = target.getBoundingClientRect();
  var visible = r.left >= 0 && r.top >= 0 && r.right <= vw && r.bottom <= vh;
  if (visible) {
    var y = r.top + r.height / 2;
    var xs = [r.left + r.width / 2, r.left + r.width * 0.25, r.right - r.width * 0.25];
    for (var k = 0; k < xs.length && visible; ++k) {
      var hit = document.elementFromPoint(xs[k], y);
      visible = !!hit && (hit === target || target.contains(hit));
    }
  }
  for (var el = target; visible && el && el.nodeType === 1; el = el.parentElement) {
    var s = window.getComputedStyle(el);
    if (parseFloat(s.opacity) < 0.1 || s.visibility === "hidden" || s.display === "none")
      visible = false;
  }
  return answer({
    state: "found", documentId: documentId, readyState: readyState, visible: visible,
    x: r.left, y: r.top, w: r.width, h: r.height, vw: vw, vh: vh,
    href: target.href, targetId: TARGET_ID, scrollY: window.scrollY
  });
})()
