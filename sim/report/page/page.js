// The rehearsal's page: draws the clean run's timeline, every case as a mark
// at the place it cut or failed, the boot medium's windows, the table of
// cases, and one case opened from its mark, its row or the address
// (#case=N). Everything it shows comes from the data the page carries;
// nothing is fetched.
"use strict";
(function () {
  const D = JSON.parse(document.getElementById("kest-data").textContent);
  const NS = "http://www.w3.org/2000/svg";
  const OUTCOME = {
    "completed": "completed",
    "completed-exit": "completed, exit",
    "refused": "refused before any change",
    "restored": "restored",
    "not-reached": "not reached",
    "failed": "FAILED",
    "skipped": "not run",
  };
  const PHASE = {A: "preparing", P: "the boot medium", C: "staging", R: "done", S: "done"};
  const ROWS = [
    ["clean", "clean run"],
    ["clean-rerun", "cut, clean rerun"],
    ["failing-rerun", "cut, failing rerun"],
    ["second-cut", "cut, rerun cut"],
    ["flash-fault", "flash request fails"],
  ];

  function el(name, attrs, parent, text) {
    const e = name.startsWith("svg:") ? document.createElementNS(NS, name.slice(4)) : document.createElement(name);
    for (const [k, v] of Object.entries(attrs || {})) {
      e.setAttribute(k, v);
    }
    if (text !== undefined) {
      e.textContent = text;
    }
    if (parent) {
      parent.appendChild(e);
    }
    return e;
  }

  // Each outcome its own shape, so that colour is never the only tell.
  function shape(outcome, x, y, r) {
    const p = (pts) => "M" + pts.map((q) => (x + q[0] * r).toFixed(1) + "," + (y + q[1] * r).toFixed(1)).join("L") + "Z";
    switch (outcome) {
      case "completed-exit": return p([[0, -1.2], [1.2, 0], [0, 1.2], [-1.2, 0]]);
      case "refused": return p([[-0.9, -0.9], [0.9, -0.9], [0.9, 0.9], [-0.9, 0.9]]);
      case "restored": return p([[0, -1.2], [1.1, 0.9], [-1.1, 0.9]]);
      case "failed": return p([[-1, -1.3], [0, -0.3], [1, -1.3], [1.3, -1], [0.3, 0], [1.3, 1], [1, 1.3], [0, 0.3],
                               [-1, 1.3], [-1.3, 1], [-0.3, 0], [-1.3, -1]]);
      case "skipped": return p([[-1.1, -0.35], [1.1, -0.35], [1.1, 0.35], [-1.1, 0.35]]);
      default:
        return "M" + (x - r) + "," + y + "a" + r + "," + r + " 0 1,0 " + 2 * r + ",0a" + r + "," + r + " 0 1,0 " +
          -2 * r + ",0Z";
    }
  }

  function icon(outcome, parent) {
    const s = el("svg:svg", {width: 14, height: 14, viewBox: "0 0 14 14", "aria-hidden": "true"}, parent);
    el("svg:path", {d: shape(outcome, 7, 7, 5), class: "m o-" + outcome}, s);
    return s;
  }

  // What the shapes and the ticks mean, in words beside each.
  function drawLegend(host) {
    host.removeAttribute("aria-hidden");
    const list = el("ul", {class: "counts", "aria-label": "legend"}, host);
    for (const [o, text] of Object.entries(OUTCOME)) {
      const li = el("li", {}, list);
      icon(o, li);
      li.appendChild(document.createTextNode(text));
    }
    for (const [kind, text] of [["erase", "erase"], ["write", "write"], ["fis", "FIS entry"], ["geometry", "geometry"],
                                ["backup", "backup read"]]) {
      const li = el("li", {}, list);
      const s = el("svg:svg", {width: 10, height: 14, "aria-hidden": "true"}, li);
      el("svg:line", {x1: 5, x2: 5, y1: 1, y2: 13, class: "tick " + kind}, s);
      li.appendChild(document.createTextNode(text));
    }
    const li = el("li", {}, list);
    const s = el("svg:svg", {width: 18, height: 14, "aria-hidden": "true"}, li);
    el("svg:rect", {x: 0, y: 2, width: 18, height: 10, class: "win"}, s);
    li.appendChild(document.createTextNode("not bootable if the power fails there"));
  }

  function rowOf(c) {
    if (c.k === "clean") return "clean";
    if (c.k === "flash-fault") return "flash-fault";
    if (c.k === "second-cut") return "second-cut";
    return c.rr === "clean" ? "clean-rerun" : "failing-rerun";
  }

  // The timeline: phases by the clean run's progress records, the flash
  // partitions as lanes, its file-system changes, then a row of marks per
  // kind of case.
  function drawTimeline(host) {
    const n = Math.max(D.events.length, 1);
    const step = Math.max(4, Math.min(12, 1100 / n));
    const left = 150;
    const width = left + n * step + 24;
    const rows = ROWS.filter(([id]) => D.cases.some((c) => rowOf(c) === id));
    const laneH = 18;
    const top = 22;
    const lanes = D.lanes.concat(["file system"]);
    const marksTop = top + lanes.length * laneH + 10;
    const height = marksTop + rows.length * 26 + 8;
    const svg = el("svg:svg", {width, height, role: "group", "aria-label": "Timeline of the clean run: " + D.events.length +
      " changes and flash requests, and a mark for each case where it cut or failed"}, host);
    const x = (i) => left + (i + 0.5) * step;
    // Phases, by the letter of the progress record the front end showed.
    let from = 0;
    let odd = false;
    for (let i = 1; i <= D.events.length; ++i) {
      const letter = (D.events[from] && D.events[from].r || "").slice(0, 1);
      if (i === D.events.length || (D.events[i].r || "").slice(0, 1) !== letter) {
        const band = el("svg:rect", {x: left + from * step, y: 0, width: (i - from) * step, height: height,
          class: "phase" + (odd ? " odd" : "")}, svg);
        const name = PHASE[letter] || "before the first record";
        el("svg:title", {}, band, name);
        if ((i - from) * step > 40) {
          el("svg:text", {x: left + from * step + 3, y: 14}, svg, (letter ? letter + ": " : "") + name);
        }
        from = i;
        odd = !odd;
      }
    }
    // Lanes, with the windows first so that the ticks stay visible.
    lanes.forEach((name, li) => {
      const y = top + li * laneH + laneH / 2;
      el("svg:text", {x: 4, y: y + 4}, svg, name);
      el("svg:line", {x1: left, x2: width - 8, y1: y, y2: y, class: "lane"}, svg);
    });
    for (const w of D.windows) {
      const li = D.lanes.indexOf(w.p);
      if (li < 0) continue;
      const r = el("svg:rect", {x: left + w.from * step, y: top + li * laneH + 2, width: Math.max(step, (w.to - w.from + 1) * step),
        height: laneH - 4, class: "win"}, svg);
      el("svg:title", {}, r, w.p + ": not bootable if the power fails here (" + (w.to - w.from + 1) + " steps)");
    }
    D.events.forEach((e, i) => {
      const li = e.k === "f" ? D.lanes.indexOf(e.p) : lanes.length - 1;
      const y = top + (li < 0 ? lanes.length - 1 : li) * laneH;
      const kind = {erase: "erase", write: "write", fis: "fis", geometry: "geometry", ddread: "backup"}[e.op] || "";
      const t = el("svg:line", {x1: x(i), x2: x(i), y1: y + 4, y2: y + laneH - 4, class: "tick " + kind}, svg);
      el("svg:title", {}, t, "#" + i + " " + e.op + " " + e.w + (e.r ? "  (" + e.r + ")" : ""));
    });
    // The marks.
    rows.forEach(([id, label], ri) => {
      const y = marksTop + ri * 26 + 12;
      el("svg:text", {x: 4, y: y + 4}, svg, label);
      el("svg:line", {x1: left, x2: width - 8, y1: y, y2: y, class: "lane"}, svg);
    });
    const taken = {};
    for (const c of D.cases) {
      const ri = rows.findIndex(([id]) => id === rowOf(c));
      const at = c.at >= 0 ? c.at : c.k === "clean" ? D.events.length - 1 : -1;
      const key = ri + ":" + at;
      const nudge = (taken[key] = (taken[key] || 0) + 1) - 1;
      const cx = (at >= 0 ? x(at) : left - 10) + nudge * 3;
      const cy = marksTop + ri * 26 + 12;
      const a = el("svg:a", {href: "#case=" + c.i, "data-case": c.i, class: c.ok ? "pass" : "fail",
        "aria-label": "Case " + c.i + ": " + c.n + ", " + OUTCOME[c.o]}, svg);
      el("svg:path", {d: shape(c.o, cx, cy, 5), class: "m o-" + c.o}, a);
      el("svg:title", {}, a, "Case " + c.i + ": " + c.n + " — " + OUTCOME[c.o] + (c.why ? "\n" + c.why : ""));
    }
  }

  function drawTable(host) {
    const t = el("table", {id: "cases"}, host);
    el("caption", {class: "hidden"}, t, "Every case of the rehearsal");
    const h = el("tr", {}, el("thead", {}, t));
    for (const name of ["#", "case", "outcome", "seconds", "exit", "last record"]) {
      el("th", {scope: "col", class: name === "seconds" || name === "last record" ? "wide" : ""}, h, name);
    }
    const body = el("tbody", {}, t);
    for (const c of D.cases) {
      const tr = el("tr", {"data-row": c.i, class: c.ok ? "pass" : "fail failed"}, body);
      el("td", {class: "num"}, tr, String(c.i));
      el("a", {href: "#case=" + c.i}, el("td", {}, tr), c.n);
      const o = el("td", {}, tr);
      icon(c.o, o);
      o.appendChild(document.createTextNode(" " + (c.o === "completed-exit" ? "completed, exit " + c.x : OUTCOME[c.o])));
      el("td", {class: "num wide"}, tr, c.s === null ? "" : c.s.toFixed(1));
      el("td", {class: "num"}, tr, c.x === null ? "" : String(c.x));
      el("td", {class: "mono wide"}, tr, c.last || "");
    }
  }

  function facts(parent, pairs) {
    const dl = el("dl", {class: "facts"}, parent);
    for (const [k, v] of pairs) {
      if (v === undefined || v === null || v === "" || (Array.isArray(v) && v.length === 0)) continue;
      el("dt", {}, dl, k);
      const dd = el("dd", {}, dl);
      if (Array.isArray(v)) {
        el("pre", {class: "mono"}, dd, v.join("\n"));
      } else {
        dd.textContent = String(v);
      }
    }
    return dl;
  }

  function openCase(index) {
    const box = document.getElementById("case");
    box.textContent = "";
    document.querySelectorAll(".selected").forEach((e) => e.classList.remove("selected"));
    const c = D.cases.find((q) => q.i === index);
    if (!c) return;
    document.querySelectorAll('[data-case="' + index + '"], [data-row="' + index + '"]').forEach((e) => e.classList.add("selected"));
    const h = el("h3", {}, box);
    icon(c.o, h);
    h.appendChild(document.createTextNode(" Case " + c.i + ": " + c.n));
    const at = c.at >= 0 ? D.events[c.at] : null;
    facts(box, [
      ["outcome", c.o === "completed-exit" ? "completed, exit " + c.x : OUTCOME[c.o]],
      ["reason", c.why],
      ["cut or fault at", at ? "#" + c.at + " of the clean run: " + at.op + " " + at.w + (at.r ? " (after " + at.r + ")" : "") : ""],
      ["reruns", c.rr],
      ["exit status", c.x],
      ["last record", c.last],
      ["message", c.msg],
      ["seconds", c.s === null ? "" : c.s.toFixed(2)],
    ]);
    if (c.parts.length) {
      const t = el("table", {}, box);
      el("caption", {}, t, "Flash partitions after the case");
      const h2 = el("tr", {}, el("thead", {}, t));
      el("th", {scope: "col"}, h2, "partition");
      el("th", {scope: "col"}, h2, "state");
      const b = el("tbody", {}, t);
      for (const [name, state] of c.parts) {
        const tr = el("tr", {}, b);
        el("td", {}, tr, name);
        el("td", {}, tr, state);
      }
    }
    facts(box, [["staged files", c.staged], ["eMMC boot files", c.emmc], ["system log (last lines)", c.log]]);
  }

  function fromAddress(scroll) {
    const m = /(?:^|[#&])case=(\d+)/.exec(location.hash);
    if (!m) return;
    openCase(Number(m[1]));
    const box = document.getElementById("case");
    box.focus({preventScroll: !scroll});
    if (scroll) box.scrollIntoView({block: "nearest"});
  }

  function applyFilter(onlyFailed) {
    document.querySelectorAll("[data-case].pass, [data-row].pass").forEach((e) => e.classList.toggle("hidden", onlyFailed));
  }

  drawLegend(document.querySelector(".legend"));
  drawTimeline(document.getElementById("timeline"));
  drawTable(document.getElementById("list"));
  const filter = document.getElementById("only-failed");
  filter.addEventListener("change", () => applyFilter(filter.checked));
  // Arrow keys walk the marks in the order of the case list.
  document.getElementById("timeline").addEventListener("keydown", (ev) => {
    if (ev.key !== "ArrowRight" && ev.key !== "ArrowLeft") return;
    const marks = Array.from(document.querySelectorAll("#timeline [data-case]:not(.hidden)"));
    const at = marks.indexOf(document.activeElement);
    if (at < 0) return;
    const next = marks[at + (ev.key === "ArrowRight" ? 1 : -1)];
    if (next) {
      next.focus();
      ev.preventDefault();
    }
  });
  window.addEventListener("hashchange", () => fromAddress(true));
  // Opened from the address, the page scrolls there itself.
  fromAddress(false);
  document.documentElement.setAttribute("data-drawn", String(D.cases.length));
})();
