// The planner page: a scenario document edited in place, its GDOP map
// recomputed by the server as it changes, error ellipses where the user clicks.
// Plain longitude/latitude (EPSG:4326), no tiles: everything comes from this server.
"use strict";

(function () {
  const state = {
    doc: null,          // the scenario document (the TOML file's tables)
    info: null,         // its configuration, fields and time window
    nodes: 500,
    holdRange: null,    // [low, high] metres while the colour scale is held
    lastBar: null,
    timeUtc: null,      // the chosen instant of a scenario with a time window
    ellipseAt: null,    // [lon, lat] of the ellipse shown
    inflight: false, dirty: false, timer: null,
    mapCount: 0, ellipseCount: 0,
    layers: [],         // the last map's layers of nodes without a value
    product: "gdop",    // the map shown: GDOP, or a signal map ("output-snr", "sigma-K")
    products: [],       // the maps the last response offered
    threshold: null,    // the detection threshold drawn on the map shown (dB)
    savedSigmas: {},    // typed sigmas put aside while the signal gives them
    earth: null,        // the library's ellipsoid: a_m, e2
    // This page's requests of one kind form a channel: a newer map replaces an
    // older one still waiting on the server.
    channel: Array.from(crypto.getRandomValues(new Uint8Array(8)),
                        (b) => b.toString(16).padStart(2, "0")).join(""),
  };

  // -- requests --------------------------------------------------------------
  class ApiError extends Error {
    constructor(status, detail, retryAfter) {
      super(typeof detail === "string" ? detail : "invalid request");
      this.status = status; this.detail = detail; this.retryAfter = retryAfter;
    }
  }

  async function api(path, body, signal) {
    const init = body === undefined ? {} : {
      method: "POST", headers: { "content-type": "application/json",
                                 "x-planner-channel": state.channel },
      body: JSON.stringify(body), signal,
    };
    const r = await fetch(path, init);
    if (r.status === 401) {  // the cookie is gone (a restarted server has a new token)
      showMessage("This planner asks for its token again: open the URL `quorvane serve` printed.");
    }
    if (!r.ok) {
      let detail = `${r.status} ${r.statusText}`;
      try { detail = (await r.json()).detail; } catch (e) { /* not JSON */ }
      throw new ApiError(r.status, detail, Number(r.headers.get("retry-after")) || 0);
    }
    return r;
  }
  const getJson = async (path, body, signal) => (await api(path, body, signal)).json();

  function withTime(body) {
    if (state.timeUtc) body.time_utc = state.timeUtc;
    return body;
  }

  // -- messages --------------------------------------------------------------
  const $ = (id) => document.getElementById(id);
  const escapeHtml = (t) => String(t).replace(/[&<>"']/g,
    (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);

  function showMessage(text) {
    const m = $("message");
    m.textContent = text; m.hidden = !text;
  }

  function fieldFor(key) {
    return document.querySelector(`.field[data-key="${key}"]`);
  }

  function setFieldError(key, text, origin) {
    const f = fieldFor(key);
    if (!f) return false;
    const err = f.querySelector(".field-error"), input = f.querySelector("input");
    err.textContent = text || "";
    err.dataset.origin = text ? origin : "";
    // A warning (a likely unit slip) stands beside the field; the value is taken.
    err.classList.toggle("warning", origin === "warning" && !!text);
    input.classList.toggle("invalid", !!text && origin !== "warning");
    return true;
  }

  function clearServerErrors() {
    document.querySelectorAll(".field-error").forEach((e) => {
      if (e.dataset.origin === "server" || e.dataset.origin === "warning") {
        setFieldError(e.parentElement.dataset.key, "");
      }
    });
  }

  // A 422's details go beside the fields they name; the rest to the message box.
  function showError(err) {
    if (!(err instanceof ApiError)) { showMessage(String(err)); return; }
    if (!Array.isArray(err.detail)) { showMessage(err.detail); return; }
    const rest = [];
    for (const d of err.detail) {
      const loc = (d.loc || []).filter((p) => p !== "body");
      const key = loc[0] === "scenario" ? loc.slice(1).join(".") : loc.join(".");
      // An uploaded file's messages name their place in the file themselves.
      if (key === "toml") rest.push(d.msg);
      else if (!setFieldError(key, `${key}: ${d.msg}`, "server")) rest.push(`${loc.join(".")}: ${d.msg}`);
    }
    showMessage(rest.join("\n"));
  }

  // -- the map ---------------------------------------------------------------
  const map = L.map("map", {
    crs: L.CRS.EPSG4326, zoomSnap: 0.25, zoomDelta: 0.5, minZoom: -1, maxZoom: 12,
    maxBounds: [[-100, -560], [100, 560]], attributionControl: false,
  }).setView([20, 0], 1);
  L.control.attribution({ prefix: false }).addAttribution("coastline: GSHHS crude").addTo(map);
  L.control.scale({ imperial: false }).addTo(map);
  // A layer shown on request (the count of measurements used) covers the GDOP map,
  // under the hatches of the nodes without a value.
  for (const [name, z] of [["gdop", 300], ["used", 305], ["nodata", 310], ["iso", 420], ["coast", 430],
                           ["ellipse", 640]]) {
    map.createPane(name).style.zIndex = z;
  }
  map.getPane("iso").style.pointerEvents = "none";
  map.getPane("coast").style.pointerEvents = "none";

  let overlay = null;
  const nodataLayers = L.layerGroup().addTo(map);
  const requestedLayers = L.layerGroup();  // on the map while "show-used" is ticked
  const isoLayer = L.layerGroup().addTo(map);
  const markerLayer = L.layerGroup().addTo(map);
  const ellipseLayer = L.layerGroup().addTo(map);

  api("/api/coastlines").then((r) => r.json()).then((gj) => {
    L.geoJSON(gj, { pane: "coast", interactive: false,
                    style: { color: "#111", weight: 0.8, opacity: 0.85 } }).addTo(map);
  }).catch(showError);

  // Colour bar: ticks at their place on the log scale.
  const bar = L.control({ position: "topright" });
  bar.onAdd = () => L.DomUtil.create("div", "colour-bar");
  bar.addTo(map);

  function drawBar(cb) {
    const el = bar.getContainer();
    if (!cb) { el.innerHTML = "<div class='bar-title'>no finite value</div>"; return; }
    // A log scale (GDOP, sigmas) or a linear one (an SNR in dB).
    const at = cb.log === false ? (x) => x : Math.log;
    const lo = at(cb.low * cb.scale), hi = at(cb.high * cb.scale);
    const ramp = `linear-gradient(to top, ${cb.colours.join(", ")})`;
    const title = escapeHtml(cb.label || `GDOP (${cb.unit})`);
    let html = `<div class="bar-title">${title}</div><div class="bar-body">` +
               `<div class="ramp" style="background:${ramp}"></div>`;
    for (const t of cb.ticks) {
      const f = (at(t) - lo) / (hi - lo);
      html += `<div class="tick" style="bottom:${(f * 100).toFixed(2)}%">${t}</div>`;
    }
    html += "</div>";
    if (cb.clipped_percentile) {
      html += `<div class="bar-note" title="larger values take the top colour">clipped at ` +
              `the ${cb.clipped_percentile}th percentile</div>`;
    }
    if (cb.threshold != null) {
      html += `<div class="bar-note">red line: the ${cb.threshold} dB detection threshold</div>`;
    }
    el.innerHTML = html;
  }

  // What the server is doing for the page, and for how long.
  const busyBox = L.control({ position: "topleft" });
  busyBox.onAdd = () => {
    const el = L.DomUtil.create("div", "busy");
    el.id = "busy"; el.setAttribute("role", "status"); el.hidden = true;
    return el;
  };
  busyBox.addTo(map);
  const busyJobs = new Map();
  let busyTicker = null;
  function showBusy() {
    const el = $("busy");
    el.hidden = busyJobs.size === 0;
    if (el.hidden) { delete document.body.dataset.busy; return; }
    document.body.dataset.busy = "1";
    const now = performance.now();
    el.innerHTML = [...busyJobs.values()].map(([what, t0]) =>
      `<div><span class="spinner"></span>${what}… ${((now - t0) / 1000).toFixed(1)} s</div>`)
      .join("");
  }
  function busy(id, what) {
    busyJobs.set(id, [what, performance.now()]);
    if (!busyTicker) busyTicker = setInterval(showBusy, 100);
    showBusy();
  }
  function done(id) {
    const job = busyJobs.get(id);
    busyJobs.delete(id);
    if (busyJobs.size === 0) { clearInterval(busyTicker); busyTicker = null; }
    showBusy();
    return job ? performance.now() - job[1] : 0;
  }

  const legend = L.control({ position: "bottomleft" });
  legend.onAdd = () => L.DomUtil.create("div", "legend");
  legend.addTo(map);

  function drawLegend(layers) {
    const c = state.info ? state.info.configuration : "";
    const shown = state.product === "gdop" ? "GDOP"
      : (state.products.find((p) => p.id === state.product) || { label: "the map's" }).label;
    const rows = [
      ["<div class='iso-swatch'><div class='line' style='border-color:#fff'></div></div>",
       state.product === "gdop" ? "GDOP isolines" : `isolines of ${escapeHtml(shown)}`],
      ["<div class='line' style='border-color:#111'></div>", "coastline (GSHHS crude)"],
    ];
    if (state.doc && state.doc.station) rows.push(["<div class='mk mk-station'></div>", "ground station"]);
    if (state.doc && groundsOf(state.doc).length) {
      rows.push(["<div class='mk mk-station'></div>", "ground receiver"]);
    }
    if (state.doc && state.doc.reference) {
      rows.push(["<div class='mk mk-reference'>★</div>",
                 c === "2X1D" ? "reference station" : "reference emitter"]);
    }
    const moving = state.doc && satellitesOf(state.doc).some(isMoving);
    rows.push(["<div class='mk mk-satellite'></div>",
               moving ? `satellite sub-point at ${state.timeLabel || "the time shown"}`
                      : "satellite sub-point"]);
    rows.push(["<div class='mk mk-target'></div>", "target"]);
    if (state.threshold != null) {
      rows.push(["<div class='threshold-line'></div>",
                 `detection threshold (${state.threshold} dB)`]);
    }
    for (const l of layers || []) {
      if (!l.on_request) rows.push([`<div class='hatch hatch-${l.id}'></div>`, l.label]);
      else if ($("show-used").checked) {
        rows.push(["", escapeHtml(l.label)]);
        for (const s of l.legend) {
          rows.push([`<div class='count-swatch' style='background:${s.colour}'></div>`,
                     String(s.value)]);
        }
      }
    }
    if (state.ellipseAt) {
      rows.push(["<div class='line' style='border-color:#e7298a'></div>", state.ellipseLegend]);
    }
    // The count takes the map's colours: the GDOP bar would read them wrongly.
    bar.getContainer().hidden = $("show-used").checked && (layers || []).some((l) => l.on_request);
    legend.getContainer().innerHTML = rows.map(
      ([sw, label]) => `<div><span class="sw">${sw}</span><span>${label}</span></div>`).join("");
  }

  function labelIsolines(gj) {
    for (const f of gj.features) {
      let best = null;
      for (const line of f.geometry.coordinates) if (!best || line.length > best.length) best = line;
      if (!best || best.length < 8) continue;
      const [lon, lat] = best[Math.floor(best.length / 2)];
      L.marker([lat, lon], { pane: "iso", interactive: false, keyboard: false,
        icon: L.divIcon({ className: "iso-label", html: f.properties.label, iconSize: null }),
      }).addTo(isoLayer);
    }
  }

  function drawMap(m, ms) {
    const b = L.latLngBounds(m.bounds);
    if (overlay) { overlay.setUrl(m.image); overlay.setBounds(b); }
    else {
      overlay = L.imageOverlay(m.image, b, { pane: "gdop", opacity: 0.9, className: "gdop-overlay" })
        .addTo(map);
    }
    nodataLayers.clearLayers();
    requestedLayers.clearLayers();
    for (const l of m.layers) {
      const asked = Boolean(l.on_request);
      L.imageOverlay(l.image, b, { pane: asked ? "used" : "nodata", opacity: asked ? 0.9 : 1,
                                   className: `nodata-layer layer-${l.id}` })
        .addTo(asked ? requestedLayers : nodataLayers);
    }
    $("used-row").hidden = !m.layers.some((l) => l.on_request);
    isoLayer.clearLayers();
    // The detection threshold's line red, as the signal maps' pictures draw it.
    L.geoJSON(m.isolines, { pane: "iso", interactive: false,
                            style: (f) => (f.properties.threshold
                              ? { color: "#d62728", weight: 2, opacity: 0.95 }
                              : { color: "#ffffff", weight: 1, opacity: 0.85 }) }).addTo(isoLayer);
    labelIsolines(m.isolines);
    placeMovingSatellites(m.satellites);
    state.lastBar = m.colour_bar;
    state.layers = m.layers;
    state.product = m.product;
    state.threshold = m.colour_bar ? m.colour_bar.threshold ?? null : null;
    drawProducts(m.products, m.product);
    drawBar(m.colour_bar);
    drawLegend(m.layers);
    const [rows, cols] = m.shape;
    $("status").textContent = `${m.title}\n${rows} × ${cols} map in ${ms.toFixed(0)} ms` +
      (m.notes || []).map((n) => `\n${n}`).join("");
    $("status").dataset.ms = ms.toFixed(0);
    state.mapCount += 1;
    document.body.dataset.mapCount = state.mapCount;
  }

  async function requestMap() {
    if (!state.doc) return;
    if (state.inflight) {
      state.dirty = true;
      // A slow map (a long window read again, say) is not waited for: this edit
      // replaces it, and the server drops it if it has not started.
      if (performance.now() - state.inflightSince > STALE_MS) state.abort.abort();
      return;
    }
    state.inflight = true;
    state.inflightSince = performance.now();
    state.abort = new AbortController();
    busy("map", "computing the map");
    try {
      const body = withTime({ scenario: state.doc, nodes: state.nodes });
      if (state.product !== "gdop") body.product = state.product;
      else if (state.holdRange) body.colour_range_m = state.holdRange;
      const m = await getJson("/api/map", body, state.abort.signal);
      clearServerErrors();
      showMessage("");
      for (const w of m.warnings || []) setFieldError(w.loc.join("."), w.msg, "warning");
      drawMap(m, done("map"));
      if (state.ellipseAt) requestEllipse(...state.ellipseAt);
    } catch (err) {
      done("map");
      if (err instanceof ApiError && err.status === 503 && err.retryAfter) {
        showMessage(`The server is busy: the map is asked for again in ${err.retryAfter} s.`);
        setTimeout(() => schedule(0), err.retryAfter * 1000);
      } else if (!(err instanceof ApiError && err.status === 409) && err.name !== "AbortError") {
        showError(err);
      }
    } finally {
      state.inflight = false;
      if (state.dirty) { state.dirty = false; requestMap(); }
    }
  }

  const STALE_MS = 1000;

  // The maps a signal-driven scenario offers besides GDOP: the weakest difference's
  // output SNR and each difference's sigma (the files `quorvane map --signal` writes).
  function drawProducts(products, chosen) {
    state.products = products || [];
    const sel = $("map-product");
    const ids = state.products.map((p) => p.id).join(" ");
    if (sel.dataset.ids !== ids) {
      sel.innerHTML = "";
      for (const p of state.products) {
        sel.add(new Option(p.id === "gdop" ? p.label : `${p.label} (${p.unit})`, p.id));
      }
      sel.dataset.ids = ids;
    }
    sel.value = chosen;
    $("product-row").hidden = state.products.length < 2;
    // A signal map downloads in the formats that carry its unit, as the command line writes it.
    for (const b of document.querySelectorAll("#downloads button[data-map]")) {
      b.disabled = chosen !== "gdop" && b.dataset.signalMaps !== "1";
      b.title = b.disabled ? "the signal maps are written as PNG and GeoTIFF" : "";
    }
  }

  $("map-product").addEventListener("change", (ev) => {
    state.product = ev.target.value;
    schedule(0);
  });

  // Edits come in bursts (typing, dragging): wait for a pause, and keep one map
  // request at a time unless it is slow.
  function schedule(delay = 120) {
    clearTimeout(state.timer);
    state.timer = setTimeout(requestMap, delay);
  }

  // -- ellipses --------------------------------------------------------------
  const fmtLen = (m) => (m === null ? "—" : Math.abs(m) >= 10000
    ? `${(m / 1000).toFixed(3)} km` : `${m.toFixed(1)} m`);
  const fmtDeg = (d) => (d === null ? "—" : `${d.toFixed(1)}°`);
  const fmtPct = (p) => `${+(p * 100).toFixed(2)} %`;

  function viewSpan() {
    const b = map.getBounds();
    return Math.max(1e-6, Math.min(b.getNorth() - b.getSouth(), b.getEast() - b.getWest()));
  }

  async function requestEllipse(lon, lat) {
    state.ellipseAt = [lon, lat];
    busy("ellipse", "computing the ellipse");
    try {
      const e = await getJson("/api/ellipse", withTime({
        scenario: state.doc, lon, lat, view_span_deg: viewSpan() }));
      if (!state.ellipseAt || state.ellipseAt[0] !== lon || state.ellipseAt[1] !== lat) return;
      drawEllipse(e);
    } catch (err) {
      if (!(err instanceof ApiError && err.status === 409)) showError(err);
    } finally { done("ellipse"); }
  }

  function drawEllipse(e) {
    ellipseLayer.clearLayers();
    const scale = e.magnification === 1 ? "to scale" : `magnified ×${e.magnification}`;
    const p = fmtPct(e.probability);
    state.ellipseLegend = e.contour ? `${p} error ellipse, ${scale}` : "point clicked: no ellipse";
    if (e.contour) {
      L.polygon(e.contour.map(([x, y]) => [y, x]), { pane: "ellipse", color: "#fff", weight: 4,
        opacity: 0.9, fill: false, interactive: false }).addTo(ellipseLayer);
      L.polygon(e.contour.map(([x, y]) => [y, x]), { pane: "ellipse", color: "#e7298a",
        weight: 2, fillOpacity: 0.12, interactive: false, className: "error-ellipse" })
        .addTo(ellipseLayer);
    }
    L.circleMarker([e.lat, e.lon], { pane: "ellipse", radius: 3, color: "#000", weight: 1,
      fillColor: "#e7298a", fillOpacity: 1, interactive: false }).addTo(ellipseLayer);

    const rows = [
      ["at", `${e.lon.toFixed(4)}°, ${e.lat.toFixed(4)}°`, "at"],
      ["GDOP", fmtLen(e.gdop_m), "gdop_m"],
      ["σ major axis (1σ)", fmtLen(e.sigma_major_m), "sigma_major_m"],
      ["σ minor axis (1σ)", fmtLen(e.sigma_minor_m), "sigma_minor_m"],
      [`semi-major axis (${p})`, fmtLen(e.semi_major_m), "semi_major_m"],
      [`semi-minor axis (${p})`, fmtLen(e.semi_minor_m), "semi_minor_m"],
      ["azimuth of the major axis", fmtDeg(e.azimuth_deg), "azimuth_deg"],
      ["CEP50", fmtLen(e.cep50_m), "cep50_m"],
      ["R95", fmtLen(e.r95_m), "r95_m"],
      ["drawn", e.contour ? scale : e.visible === false ? "not drawn: out of sight"
        : e.no_bound ? "not drawn: signal too weak" : "no contour (encloses a pole)", "drawn"],
    ];
    let html = "<table class='numbers'>" + rows.map(([k, v, id]) =>
      `<tr data-key="${id}"><td>${k}</td><td class="value">${v}</td></tr>`).join("") + "</table>";
    if (e.note) html += `<p class="note" id="ellipse-note">${escapeHtml(e.note)}</p>`;
    if (e.signal) html += signalAt(e);
    html += "<div class='budget'><div class='hint'>share of the position variance</div>";
    for (const [s, share] of Object.entries(e.budget)) {
      const pct = share === null ? "—" : `${(share * 100).toFixed(1)} %`;
      const w = share === null ? 0 : Math.max(0, Math.min(100, share * 100));
      html += `<div class="bar" data-key="${s}"><span>${e.budget_labels[s]}</span>` +
              `<span class="track"><span class="fill" style="display:block;width:${w}%"></span>` +
              `</span><span class="pct">${pct}</span></div>`;
    }
    html += "</div><p class='hint'>azimuth in degrees clockwise from North; CEP50 and R95: " +
            "radii of the circles holding the emitter with probability 0.5 and 0.95.</p>";
    const panel = $("ellipse-panel");
    panel.innerHTML = html;
    panel.dataset.lon = String(e.lon);
    panel.dataset.lat = String(e.lat);
    state.ellipseCount += 1;
    panel.dataset.count = state.ellipseCount;
    drawLegend(state.layers);
  }

  // Each difference's signal at the point, in the words `quorvane ellipse` prints:
  // both SNRs, the bound, the output SNR and its margin above the threshold.
  function signalAt(e) {
    let html = "<div class='signal-at' id='signal-at'><div class='hint'>the signal here</div>";
    if (e.no_bound) html += `<p class="note" id="no-bound">${escapeHtml(e.no_bound)}</p>`;
    for (const d of e.signal) {
      const [name, ...rest] = d.line.split(": ");
      const parts = rest.join(": ").split("; ");
      html += `<div class="difference${d.sigma === null ? " weak" : ""}" ` +
        `data-name="${escapeHtml(d.name)}" data-line="${escapeHtml(d.line)}" ` +
        `data-margin-db="${d.margin_db}"><div class="name">${escapeHtml(name)}</div>` +
        parts.map((t) => `<div>${escapeHtml(t)}</div>`).join("") + "</div>";
    }
    return html + "</div>";
  }

  map.on("click", (ev) => {
    // The release of a marker drag can reach the map as a click: not a request.
    if (performance.now() - (state.dragEnd || -1e9) < 400) return;
    requestEllipse(ev.latlng.lng, ev.latlng.lat);
  });

  // -- markers ---------------------------------------------------------------
  const round6 = (x) => Math.round(x * 1e6) / 1e6;
  const clampLat = (y) => Math.max(-90, Math.min(90, y));
  const deg = Math.PI / 180;

  // The geodetic sub-point of an ECEF position on the library's ellipsoid (the
  // package's sub-point: the ellipsoid's normal through the satellite).
  function geodetic([x, y, z]) {
    const { a_m: a, e2 } = state.earth, p = Math.hypot(x, y);
    let lat = Math.atan2(z, p * (1 - e2));
    for (let k = 0; k < 6; k++) {
      const n = a / Math.sqrt(1 - e2 * Math.sin(lat) ** 2);
      const h = Math.abs(Math.cos(lat)) > 1e-9 ? p / Math.cos(lat) - n
        : Math.abs(z) / Math.abs(Math.sin(lat)) - n * (1 - e2);
      lat = Math.atan2(z, p * (1 - e2 * n / (n + h)));
    }
    return [Math.atan2(y, x) / deg, lat / deg];
  }

  function subPoint(sat) {
    if (sat.geostationary_lon_deg != null) return [sat.geostationary_lon_deg, 0];
    if (sat.sub_lon_deg != null) return [sat.sub_lon_deg, sat.sub_lat_deg];
    return geodetic(sat.position_m);
  }

  // Moves a satellite so its sub-point is (lon, lat): the geostationary ring
  // keeps latitude 0; an ECEF position keeps its distance from the centre, on
  // the ellipsoid's normal at (lon, lat).
  function moveSatellite(sat, lon, lat) {
    if (sat.geostationary_lon_deg != null) { sat.geostationary_lon_deg = round6(lon); return; }
    if (sat.sub_lon_deg != null) { sat.sub_lon_deg = round6(lon); sat.sub_lat_deg = round6(lat); return; }
    const r = Math.hypot(...sat.position_m), { a_m: a, e2 } = state.earth;
    const cl = Math.cos(lat * deg), sl = Math.sin(lat * deg);
    const up = [cl * Math.cos(lon * deg), cl * Math.sin(lon * deg), sl];
    const n = a / Math.sqrt(1 - e2 * sl * sl);
    const foot = [n * up[0], n * up[1], n * (1 - e2) * sl];
    // The height along the normal that puts the satellite at distance r.
    const b = foot[0] * up[0] + foot[1] * up[1] + foot[2] * up[2];
    const c = foot[0] ** 2 + foot[1] ** 2 + foot[2] ** 2 - r * r;
    const h = -b + Math.sqrt(Math.max(0, b * b - c));
    sat.position_m = foot.map((f, i) => round6(f + h * up[i]));
  }

  // A satellite given by an element set follows its orbit: it is drawn at its
  // sub-point at the chosen time and is not dragged (its elements are not edited here).
  const isMoving = (sat) => sat.tle != null || sat.elements != null || sat.circular != null;
  // A constellation's satellites and ground receivers are its [[sensor]] tables.
  const satellitesOf = (d) => d.satellite || (d.sensor || []).filter((s) => s.kind === "satellite");
  const groundsOf = (d) => (d.sensor || []).filter((s) => s.kind === "ground");

  // Every satellite at the sub-point the server gives for the map's instant
  // (the one being dragged stays under the pointer).
  function placeMovingSatellites(positions) {
    (positions || []).forEach((p, i) => {
      const m = state.satMarkers[i];
      if (m && state.dragging !== m) m.setLatLng(L.latLng(p.lat, nearLon(p.lon)));
    });
    // Names placed again for where the satellites are now.
    const markers = state.satMarkers || [];
    if (positions && positions.length === markers.length) {
      const sides = labelSides(markers.map((m) => m.getLatLng().lng));
      markers.forEach((m, i) => nameLabel(m, m.options.title, sides[i]));
    }
  }

  // A map across 180 has continuous longitudes (170 .. 190): markers sit at the
  // copy of their longitude nearest the region's centre; the document keeps
  // longitudes in [-180, 180].
  const wrapLon = (x) => (x >= -180 && x <= 180) ? x : x - 360 * Math.floor((x + 180) / 360);
  function regionCentreLon() {
    const r = state.doc.region;
    const east = r.lon_min_deg > r.lon_max_deg ? r.lon_max_deg + 360 : r.lon_max_deg;
    return (r.lon_min_deg + east) / 2;
  }
  const nearLon = (x) => x - 360 * Math.round((x - regionCentreLon()) / 360);

  // A marker's name beside it on one side ("left", "right", "top", "bottom").
  function nameLabel(m, name, side) {
    if (m.nameSide === side) return;
    m.unbindTooltip();
    const text = document.createElement("span");
    text.textContent = name;  // names come from files: text, never markup
    const offset = { left: [-8, 0], right: [8, 0], top: [0, -8], bottom: [0, 8] }[side];
    m.bindTooltip(text, { permanent: true, direction: side, offset, className: "name-label" });
    m.nameSide = side;
  }

  function addMarker(kind, lon, lat, name, onMove, onClick, side = "right", draggable = true) {
    lon = nearLon(lon);
    // The shape sits inside Leaflet's icon box, which Leaflet positions by transform.
    const html = `<div class="mk mk-${kind}${draggable ? "" : " mk-fixed"}">` +
                 `${kind === "reference" ? "★" : ""}</div>`;
    const m = L.marker([lat, lon], {
      draggable, autoPan: true, keyboard: false, title: name,
      icon: L.divIcon({ className: "mk-icon", html, iconSize: [16, 16] }),
    });
    nameLabel(m, name, side);
    if (draggable) m.on("drag", (ev) => { onMove(ev.latlng.lng, clampLat(ev.latlng.lat), false); schedule(60); });
    if (draggable) m.on("dragstart", () => { state.dragging = m; });
    if (draggable) m.on("dragend", () => {
      state.dragging = null;
      const p = m.getLatLng();
      onMove(p.lng, clampLat(p.lat), true);
      drawPlaces();
      state.dragEnd = performance.now();
      schedule(0);
    });
    if (onClick) m.on("click", onClick);
    m.addTo(markerLayer);
    m.getElement().dataset.kind = kind;
    m.getElement().dataset.name = name;
    if (!draggable) m.getElement().dataset.moving = "1";
    return m;
  }

  // Where each satellite's name goes: neighbouring sub-points are common (a
  // row of GEO slots), so the westernmost name goes left, the easternmost
  // right and those between them above and below in turn.
  function labelSides(lons) {
    const order = lons.map((x, i) => [x, i]).sort((a, b) => a[0] - b[0]).map(([, i]) => i);
    const sides = new Array(lons.length);
    order.forEach((i, k) => {
      sides[i] = k === 0 ? "left" : k === order.length - 1 ? "right" : k % 2 ? "top" : "bottom";
    });
    if (lons.length === 1) sides[0] = "right";
    return sides;
  }

  function drawMarkers() {
    markerLayer.clearLayers();
    const d = state.doc;
    const place = (kind, p) => addMarker(kind, p.lon_deg, p.lat_deg, p.name || kind,
      (lon, lat) => { p.lon_deg = round6(wrapLon(lon)); p.lat_deg = round6(lat); },
      kind === "target" ? () => requestEllipse(p.lon_deg, p.lat_deg) : null);
    if (d.station) place("station", d.station);
    for (const g of groundsOf(d)) place("station", g);
    for (const r of [].concat(d.reference || [])) place("reference", r);
    for (const t of d.target || []) place("target", t);
    const sats = satellitesOf(d);
    const sides = labelSides(sats.map((sat) => (isMoving(sat) ? 0 : nearLon(subPoint(sat)[0]))));
    state.satMarkers = sats.map((sat, i) => {
      const name = sat.name || `satellite ${i + 1}`;
      const side = sides[i];
      if (isMoving(sat)) {
        // Placed by the first map at the chosen time (the region's centre until then).
        const r = d.region;
        return addMarker("satellite", (r.lon_min_deg + r.lon_max_deg) / 2,
                         (r.lat_min_deg + r.lat_max_deg) / 2, name, null, null, side, false);
      }
      const [lon, lat] = subPoint(sat);
      const m = addMarker("satellite", lon, lat, name, (x, y, end) => {
        moveSatellite(sat, wrapLon(x), y);
        if (end) m.setLatLng(L.latLng(subPoint(sat)[1], nearLon(subPoint(sat)[0])));
      }, null, side);
      return m;
    });
  }

  // -- fields ----------------------------------------------------------------
  // A field's key is its path in the document: "errors.sigma_time_ns", "measurement.0.sigma_ns".
  function getKey(key) {
    return key.split(".").reduce((t, k) => (t == null ? undefined : t[k]), state.doc);
  }

  function setKey(key, value) {
    const path = key.split("."), last = path.pop();
    let t = state.doc;
    for (const k of path) { if (t[k] == null) t[k] = {}; t = t[k]; }
    t[last] = value;
  }

  function parseNumber(text) {
    const t = text.trim();
    if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(t)) return null;
    const v = Number(t);
    return Number.isFinite(v) ? v : null;
  }

  function drawFields() {
    const box = $("fields");
    box.innerHTML = "";
    for (const f of state.info.fields) {
      // The sigmas a signal gives at every node are not typed beside it.
      if (signalOn() && state.info.signal_replaces.includes(f.key)) continue;
      const label = document.createElement("label");
      label.className = "field"; label.dataset.key = f.key;
      const value = getKey(f.key);
      label.innerHTML = `<span class="label"></span>` +
        `<input type="text" inputmode="decimal" spellcheck="false">` +
        `<span class="unit">${f.unit}</span><span class="field-error" role="alert"></span>`;
      label.querySelector(".label").textContent = f.label;  // names from files: text
      const input = label.querySelector("input");
      input.value = value == null ? (f.key === "ellipses.probability" ? "0.95" : "") : String(value);
      input.name = f.key;
      input.addEventListener("input", () => {
        const v = parseNumber(input.value);
        if (v === null) { setFieldError(f.key, `${f.key}: not a number`, "local"); return; }
        setFieldError(f.key, "");
        setKey(f.key, v);
        schedule();
      });
      box.appendChild(label);
    }
  }

  // -- the signal: [signal]'s keys, and each receiver's own link ---------------
  // Driven by its signal when [signal] holds the emitter's EIRP (as the reader says).
  const signalOn = () => !!(state.doc && state.doc.signal && state.doc.signal.eirp_dbw != null);
  const signalKey = (f) => f.key.slice("signal.".length);
  const linkFieldsOf = () => state.info.signal_fields.filter((f) => f.link);

  function deleteKey(key) {
    const path = key.split("."), last = path.pop();
    const t = path.reduce((o, k) => (o == null ? undefined : o[k]), state.doc);
    if (t != null) delete t[last];
  }

  // A labelled text field for a number, with its unit and a place for the
  // reader's refusal; named by its document key, so a 422 lands beside it.
  function numberFieldShell(key, label, unit) {
    const f = document.createElement("label");
    f.className = "field"; f.dataset.key = key;
    f.innerHTML = "<span class='label'></span><input type='text' inputmode='decimal' " +
      "spellcheck='false'><span class='unit'></span><span class='field-error' role='alert'></span>";
    f.querySelector(".label").textContent = label;
    f.querySelector(".unit").textContent = unit;
    f.querySelector("input").name = key;
    return f;
  }

  // A number the reader checks: blank leaves the key out (its default, or none); the
  // reader's own line comes back beside the field when a value is refused.
  function optionalField(box, key, label, unit, value, onValue, placeholder, title,
                         needed = false) {
    const f = numberFieldShell(key, label, unit);
    if (title) f.title = title;
    const input = f.querySelector("input");
    input.value = value == null ? "" : String(value);
    input.placeholder = placeholder || "";
    input.addEventListener("input", () => {
      const text = input.value.trim(), v = parseNumber(text);
      const local = text !== "" && v === null ? "not a number"
        : text === "" && needed ? "needed by the signal" : null;
      if (local) { setFieldError(key, `${key}: ${local}`, "local"); return; }
      setFieldError(key, "");
      onValue(text === "" ? null : v);
      schedule();
    });
    box.appendChild(f);
  }

  function drawSignal() {
    const on = signalOn(), box = $("signal-fields");
    $("sigmas-typed").checked = !on;
    $("sigmas-signal").checked = on;
    box.innerHTML = "";
    $("signal-hint").textContent = on
      ? "The time and frequency sigmas at every node are the cross-ambiguity bound of " +
        "the SNRs there; a node where a difference's output SNR is below the threshold " +
        "has no value. Each receiver's own link is under Places."
      : "Switch to the signal to give the emitter's EIRP, the bandwidth and integration " +
        "time, and the receivers' G/T instead of the sigmas.";
    if (!on) return;
    for (const f of state.info.signal_fields) {
      const k = signalKey(f);
      const placeholder = f.default != null ? `${f.default}` : f.needed ? "" : "left out";
      optionalField(box, f.key, f.link ? `${f.label} (every satellite)` : f.label, f.unit,
                    state.doc.signal[k], (v) => {
                      if (v === null) delete state.doc.signal[k]; else state.doc.signal[k] = v;
                    }, placeholder, f.doc, f.needed && !f.link);
    }
  }

  // A receiver's own link, over [signal]'s: a satellite's G/T, losses, downlink; a
  // ground receiver (and the 2X1D station) has its own G/T and no downlink.
  function linkFields(g, prefix, holder, ground) {
    if (!signalOn()) return;
    for (const f of linkFieldsOf()) {
      const k = signalKey(f);
      if (ground && k === "downlink_cn0_db_hz") continue;
      const own = !ground && state.doc.signal[k] != null ? `${state.doc.signal[k]} ([signal])`
        : f.default != null ? `${f.default}` : f.needed ? "" : "none";
      optionalField(g, `${prefix}.${k}`, `${f.label} (own)`, f.unit, holder[k],
                    (v) => { if (v === null) delete holder[k]; else holder[k] = v; },
                    own, f.doc, ground && f.needed);
    }
  }

  // The receivers that may give their own link: satellites, ground receivers, a station.
  function receivers(d) {
    const out = (d.satellite || []).map((s, i) => [`satellite.${i}`, s, false]);
    (d.sensor || []).forEach((s, i) => out.push([`sensor.${i}`, s, s.kind === "ground"]));
    if (d.station) out.push(["station", d.station, true]);
    return out;
  }

  // Typed sigmas or the signal: a document has one or the other (the reader refuses
  // both). The typed ones are put aside while the signal gives them, and come back.
  function setSigmaSource(fromSignal) {
    const d = state.doc, info = state.info, saved = state.savedSigmas;
    if (fromSignal === signalOn()) return;
    const timeOrFreq = (d.measurement || []).map((m, i) => [m, i])
      .filter(([m]) => m.kind === "tdoa" || m.kind === "fdoa");
    if (fromSignal) {
      for (const key of info.signal_replaces) {
        const v = getKey(key);
        if (v != null) saved[key] = v;
        deleteKey(key);
      }
      for (const [m, i] of timeOrFreq) {
        for (const k of ["sigma_ns", "sigma_hz"]) {
          if (m[k] != null) saved[`measurement.${i}.${k}`] = m[k];
          delete m[k];
        }
      }
      d.signal = Object.assign({}, d.signal);
      const fdoa = (d.measurement || []).find((m) => m.carrier_mhz != null);
      for (const f of info.signal_fields) {
        const k = signalKey(f);
        if (!f.needed || d.signal[k] != null) continue;
        d.signal[k] = k === "carrier_mhz" && fdoa ? fdoa.carrier_mhz : f.example;
      }
      const gt = linkFieldsOf().find((f) => f.needed);
      for (const [, r, ground] of receivers(d)) {
        if (ground && gt && r[signalKey(gt)] == null) r[signalKey(gt)] = gt.example;
      }
    } else {
      for (const f of info.signal_fields) delete d.signal[signalKey(f)];
      if (Object.keys(d.signal).length === 0) delete d.signal;
      for (const [, r] of receivers(d)) for (const f of linkFieldsOf()) delete r[signalKey(f)];
      for (const key of info.signal_replaces) {
        setKey(key, saved[key] ?? (key.endsWith("_ns") ? 100 : 0.01));
      }
      for (const [m, i] of timeOrFreq) {
        const k = m.kind === "tdoa" ? "sigma_ns" : "sigma_hz";
        m[k] = saved[`measurement.${i}.${k}`] ?? (k === "sigma_ns" ? 100 : 0.01);
      }
    }
    state.product = "gdop";
    clearServerErrors();
    drawFields(); drawSignal(); drawPlaces();
    schedule(0);
  }
  $("sigmas-typed").addEventListener("change", () => setSigmaSource(false));
  $("sigmas-signal").addEventListener("change", () => setSigmaSource(true));

  // -- places: every marker's coordinates as fields --------------------------
  const fmtCoord = (v) => (v == null ? "" : String(+Number(v).toPrecision(12)));

  // A field of a place; its key is the document's path, so a 422 lands beside it.
  function placeField(box, key, label, unit, get, set, range = null) {
    const f = numberFieldShell(key, label, unit);
    const input = f.querySelector("input");
    input.value = fmtCoord(get());
    input.addEventListener("input", () => {
      const v = parseNumber(input.value);
      if (v === null) { setFieldError(key, `${key}: not a number`, "local"); return; }
      if (range && (v < range[0] || v > range[1])) {
        setFieldError(key, `${key}: must lie in [${range[0]}, ${range[1]}] ${unit}`, "local");
        return;
      }
      setFieldError(key, "");
      set(v);
      drawMarkers();
      if (!key.startsWith("target.")) schedule();  // targets have ellipses, not a map
    });
    box.appendChild(f);
  }

  function placeGroup(box, title, kind, onRemove) {
    const g = document.createElement("div");
    g.className = "place"; g.dataset.kind = kind;
    const h = document.createElement("div");
    h.className = "place-title";
    const t = document.createElement("span");
    t.textContent = title;  // names come from files: text, never markup
    h.appendChild(t);
    if (onRemove) {
      const b = document.createElement("button");
      b.type = "button"; b.className = "remove"; b.textContent = "Remove";
      b.title = `remove ${title}`;
      b.addEventListener("click", onRemove);
      h.appendChild(b);
    }
    g.appendChild(h);
    box.appendChild(g);
    return g;
  }

  function pointFields(g, prefix, p) {
    placeField(g, `${prefix}.lon_deg`, "longitude", "°", () => p.lon_deg,
               (v) => { p.lon_deg = v; });
    placeField(g, `${prefix}.lat_deg`, "latitude", "°", () => p.lat_deg,
               (v) => { p.lat_deg = v; }, [-90, 90]);
    placeField(g, `${prefix}.height_m`, "height", "m", () => p.height_m ?? 0,
               (v) => { p.height_m = v; });
  }

  function satelliteFields(g, k, sat) {
    if (isMoving(sat)) {
      const form = sat.tle ? "an element set (two lines)" : sat.elements ? "orbital elements"
        : "a circular orbit";
      const p = document.createElement("p");
      p.className = "hint";
      p.textContent = `follows its orbit, from ${form}: drawn where it is at the time shown`;
      g.appendChild(p);
      return;
    }
    if (sat.geostationary_lon_deg != null) {
      placeField(g, `${k}.geostationary_lon_deg`, "geostationary longitude", "°",
                 () => sat.geostationary_lon_deg, (v) => { sat.geostationary_lon_deg = v; });
    } else if (sat.sub_lon_deg != null) {
      placeField(g, `${k}.sub_lon_deg`, "sub-point longitude", "°", () => sat.sub_lon_deg,
                 (v) => { sat.sub_lon_deg = v; });
      placeField(g, `${k}.sub_lat_deg`, "sub-point latitude", "°", () => sat.sub_lat_deg,
                 (v) => { sat.sub_lat_deg = v; }, [-90, 90]);
      placeField(g, `${k}.altitude_km`, "altitude", "km", () => sat.altitude_km,
                 (v) => { sat.altitude_km = v; });
    } else {
      ["x", "y", "z"].forEach((axis, j) => placeField(
        g, `${k}.position_m.${j}`, `ECEF ${axis}`, "m", () => sat.position_m[j],
        (v) => { sat.position_m[j] = v; }));
    }
  }

  function drawPlaces() {
    const box = $("places"), d = state.doc;
    box.innerHTML = "";
    const edited = () => { drawMarkers(); drawPlaces(); schedule(0); };
    if (d.station) {
      const g = placeGroup(box, `ground station ${d.station.name || ""}`, "station");
      pointFields(g, "station", d.station);
      linkFields(g, "station", d.station, true);
    }
    // A constellation lists its references; the configurations have one.
    const refs = Array.isArray(d.reference);
    [].concat(d.reference || []).forEach((r, i) => {
      const what = state.info.configuration === "2X1D" ? "reference station" : "reference emitter";
      pointFields(placeGroup(box, `${what} ${r.name || ""}`, "reference",
                             refs ? () => { d.reference.splice(i, 1); edited(); } : null),
                  refs ? `reference.${i}` : "reference", r);
    });
    (d.satellite || []).forEach((sat, i) => {
      const g = placeGroup(box, sat.name || `satellite ${i + 1}`, "satellite");
      satelliteFields(g, `satellite.${i}`, sat);
      linkFields(g, `satellite.${i}`, sat, false);
    });
    // A constellation's sensors: satellites in any form, ground receivers at a place.
    (d.sensor || []).forEach((sen, i) => {
      const ground = sen.kind === "ground";
      const g = placeGroup(box, `${ground ? "ground receiver" : "satellite"} ${sen.name || i + 1}`,
                           ground ? "station" : "satellite",
                           () => { d.sensor.splice(i, 1); edited(); });
      if (ground) pointFields(g, `sensor.${i}`, sen);
      else satelliteFields(g, `sensor.${i}`, sen);
      linkFields(g, `sensor.${i}`, sen, ground);
    });
    (d.target || []).forEach((t, i) => pointFields(placeGroup(
      box, t.name || `target ${i + 1}`, "target", () => {
        d.target.splice(i, 1);
        drawMarkers(); drawPlaces();
      }), `target.${i}`, t));
    $("constellation-adds").hidden = !d.sensor;
    drawMeasurements();
    drawNoise();
  }

  // -- a constellation's measurements: a difference between two sensors, or an
  // angle of arrival at one ---------------------------------------------------
  function choice(options, value, onChange, label) {
    const sel = document.createElement("select");
    sel.setAttribute("aria-label", label);
    for (const [v, text] of options) sel.add(new Option(text, v));
    sel.value = value == null ? "" : value;
    sel.addEventListener("change", () => onChange(sel.value));
    return sel;
  }

  function drawMeasurements() {
    const d = state.doc, box = $("measurements");
    $("measurements-section").hidden = !d.measurement && !d.sensor;
    box.innerHTML = "";
    const edited = () => { drawMeasurements(); schedule(0); };
    const sensors = (d.sensor || []).map((s) => [s.name, s.name]);
    const refs = [["", "no reference"]].concat([].concat(d.reference || []).map((r) => [r.name, r.name]));
    const kinds = [["tdoa", "time (TDOA)"], ["fdoa", "frequency (FDOA)"],
                   ["azimuth", "azimuth (angle)"], ["elevation", "elevation (angle)"]];
    const isAngle = (kind) => kind === "azimuth" || kind === "elevation";
    (d.measurement || []).forEach((m, i) => {
      const k = `measurement.${i}`;
      const angle = isAngle(m.kind);
      const g = placeGroup(box, angle ? `${m.kind} at ${m.sensor}`
                                      : `${m.kind} ${m.between[0]} → ${m.between[1]}`,
                           "measurement", () => { d.measurement.splice(i, 1); edited(); });
      const row = document.createElement("div");
      row.className = "row"; row.dataset.key = angle ? `${k}.sensor` : `${k}.between`;
      row.appendChild(choice(kinds, m.kind,
        (v) => {
          const was = m.kind;
          m.kind = v;
          if (isAngle(v)) {
            // An angle at one sensor, with its own sigma in degrees.
            if (!isAngle(was)) m.sensor = m.between[0];
            for (const key of ["between", "reference", "sigma_ns", "sigma_hz", "carrier_mhz"]) delete m[key];
            m.sigma_deg = m.sigma_deg ?? 1;
            edited();
            return;
          }
          if (isAngle(was)) {
            m.between = [m.sensor, (sensors.find(([n]) => n !== m.sensor) || [m.sensor])[0]];
            delete m.sensor; delete m.sigma_deg;
          }
          // Under a signal the differences take its bound: no sigma typed.
          const typed = !signalOn();
          if (v === "fdoa") {
            delete m.sigma_ns;
            if (typed) m.sigma_hz = m.sigma_hz ?? 0.01;
            m.carrier_mhz = m.carrier_mhz ?? ([].concat(d.reference || [])[0] || {}).carrier_mhz ?? 1000;
          } else {
            delete m.sigma_hz; delete m.carrier_mhz;
            if (typed) m.sigma_ns = m.sigma_ns ?? 100;
          }
          edited();
        }, `${k}.kind`));
      if (angle) {
        row.appendChild(choice(sensors, m.sensor, (v) => { m.sensor = v; edited(); }, `${k}.sensor`));
        g.appendChild(row);
        placeField(g, `${k}.sigma_deg`, "σ angle", "°", () => m.sigma_deg,
                   (v) => { m.sigma_deg = v; }, [0, Infinity]);
        return;
      }
      [0, 1].forEach((j) => row.appendChild(choice(sensors, m.between[j],
        (v) => { m.between[j] = v; edited(); }, `${k}.between.${j}`)));
      row.appendChild(choice(refs, m.reference, (v) => {
        if (v) m.reference = v; else delete m.reference;
        edited();
      }, `${k}.reference`));
      g.appendChild(row);
      if (signalOn()) {
        const p = document.createElement("p");
        p.className = "hint";
        p.textContent = "σ from the signal at every node";
        g.appendChild(p);
        if (m.kind === "fdoa") {
          placeField(g, `${k}.carrier_mhz`, "carrier", "MHz", () => m.carrier_mhz,
                     (v) => { m.carrier_mhz = v; }, [Number.MIN_VALUE, Infinity]);
        }
        return;
      }
      if (m.kind === "fdoa") {
        placeField(g, `${k}.sigma_hz`, "σ frequency", "Hz", () => m.sigma_hz,
                   (v) => { m.sigma_hz = v; }, [0, Infinity]);
        placeField(g, `${k}.carrier_mhz`, "carrier", "MHz", () => m.carrier_mhz,
                   (v) => { m.carrier_mhz = v; }, [Number.MIN_VALUE, Infinity]);
      } else {
        placeField(g, `${k}.sigma_ns`, "σ time", "ns", () => m.sigma_ns,
                   (v) => { m.sigma_ns = v; }, [0, Infinity]);
      }
    });
  }

  // The noise model ([noise] correlation) and the emitter's height ([emitter]).
  function drawNoise() {
    const d = state.doc, box = $("noise");
    box.innerHTML = "";
    if (!d.sensor) return;
    const row = document.createElement("label");
    row.className = "field"; row.dataset.key = "noise.correlation";
    row.innerHTML = "<span class='label'>noise of the differences</span><span></span>" +
                    "<span class='unit'></span><span class='field-error' role='alert'></span>";
    row.children[1].replaceWith(choice(
      [["independent", "independent"], ["shared", "shared"]],
      (d.noise || {}).correlation || "independent",
      (v) => { d.noise = Object.assign({}, d.noise, { correlation: v }); schedule(0); },
      "noise.correlation"));
    box.appendChild(row);
    const hint = document.createElement("p");
    hint.className = "hint";
    hint.textContent = "shared: differences against one sensor share its noise";
    box.appendChild(hint);
    const em = () => { d.emitter = d.emitter || {}; return d.emitter; };
    placeField(box, "emitter.height_m", "emitter height", "m",
               () => (d.emitter || {}).height_m ?? 0, (v) => { em().height_m = v; });
    placeField(box, "emitter.sigma_height_m", "σ emitter height", "m",
               () => (d.emitter || {}).sigma_height_m ?? 1, (v) => { em().sigma_height_m = v; },
               [0, Infinity]);
  }

  function uniqueName(stem, taken) {
    let k = 1;
    while (taken.includes(`${stem}${k}`)) k += 1;
    return `${stem}${k}`;
  }

  function addToConstellation(what) {
    const d = state.doc, c = map.getCenter();
    const lon = round6(wrapLon(c.lng)), lat = round6(clampLat(c.lat));
    const names = (d.sensor || []).map((s) => s.name);
    if (what === "satellite") {
      const like = (d.sensor || []).find((s) => s.kind === "satellite") || {};
      d.sensor.push({ name: uniqueName("sat", names), kind: "satellite",
                      geostationary_lon_deg: lon, sigma_pos_m: like.sigma_pos_m ?? 100,
                      sigma_vel_m_s: like.sigma_vel_m_s ?? 0.0005 });
    } else if (what === "ground") {
      // Under a signal a ground receiver hears the emitter with its own G/T.
      const gt = linkFieldsOf().find((f) => f.needed);
      d.sensor.push({ name: uniqueName("ground", names), kind: "ground", lon_deg: lon,
                      lat_deg: lat, height_m: 0,
                      ...(signalOn() && gt ? { [signalKey(gt)]: gt.example } : {}) });
    } else if (what === "reference") {
      const refs = [].concat(d.reference || []);
      const like = refs[0] || {};
      refs.push({ name: uniqueName("ref", refs.map((r) => r.name)), lon_deg: lon, lat_deg: lat,
                  height_m: 0, ...(like.carrier_mhz != null ? { carrier_mhz: like.carrier_mhz } : {}) });
      d.reference = refs;
    } else {
      const ref = [].concat(d.reference || [])[0];
      d.measurement = d.measurement || [];
      d.measurement.push({ kind: "tdoa", between: [names[0], names[1] || names[0]],
                           ...(signalOn() ? {} : { sigma_ns: 100 }),
                           ...(ref ? { reference: ref.name } : {}) });
    }
    drawMarkers(); drawPlaces(); schedule(0);
  }
  for (const [id, what] of [["add-satellite", "satellite"], ["add-ground", "ground"],
                            ["add-reference", "reference"], ["add-measurement", "measurement"]]) {
    $(id).addEventListener("click", () => addToConstellation(what));
  }

  $("add-target").addEventListener("click", () => {
    const d = state.doc, c = map.getCenter();
    d.target = d.target || [];
    if (d.target.length >= 100) { showMessage("A scenario holds at most 100 targets."); return; }
    let k = d.target.length + 1;
    while (d.target.some((t) => t.name === `target ${k}`)) k += 1;
    d.target.push({ name: `target ${k}`, lon_deg: round6(wrapLon(c.lng)),
                    lat_deg: round6(clampLat(c.lat)) });
    drawMarkers(); drawPlaces();
  });

  $("nodes").addEventListener("input", () => {
    const v = parseNumber($("nodes").value);
    if (v === null || !Number.isInteger(v) || v < 2 || v > 4000) {
      setFieldError("nodes", "nodes: a whole number from 2 to 4000", "local"); return;
    }
    setFieldError("nodes", "");
    state.nodes = v;
    schedule();
  });

  // [visibility]: elevation_mask_deg (default 0) and line_of_sight = false for no mask.
  function drawVisibility() {
    const v = state.doc.visibility || {};
    $("elevation-mask").value = String(v.elevation_mask_deg ?? 0);
    $("line-of-sight").checked = v.line_of_sight !== false;
    $("elevation-mask").disabled = v.line_of_sight === false;
    setFieldError("visibility.elevation_mask_deg", "");
  }

  $("elevation-mask").addEventListener("input", () => {
    const key = "visibility.elevation_mask_deg", v = parseNumber($("elevation-mask").value);
    if (v === null || v < -90 || v > 90) {
      setFieldError(key, `${key}: a number of degrees in [-90, 90]`, "local"); return;
    }
    setFieldError(key, "");
    state.doc.visibility = Object.assign({}, state.doc.visibility, { elevation_mask_deg: v });
    delete state.doc.visibility.line_of_sight;
    schedule();
  });

  $("line-of-sight").addEventListener("change", (ev) => {
    const v = Object.assign({}, state.doc.visibility);
    if (ev.target.checked) delete v.line_of_sight;
    else { v.line_of_sight = false; delete v.elevation_mask_deg; }
    state.doc.visibility = v;
    if (Object.keys(v).length === 0) delete state.doc.visibility;
    drawVisibility();
    schedule(0);
  });

  $("show-used").addEventListener("change", (ev) => {
    if (ev.target.checked) requestedLayers.addTo(map);
    else requestedLayers.remove();
    drawLegend(state.layers);
  });

  $("hold-scale").addEventListener("change", (ev) => {
    state.holdRange = ev.target.checked && state.lastBar
      ? [state.lastBar.low, state.lastBar.high] : null;
    if (!ev.target.checked) schedule(0);
  });

  // The view as a region on the globe: latitudes within the poles, at most one
  // turn of longitude (a view across 180 gives lon_min > lon_max, as files do).
  function viewRegion() {
    const b = map.getBounds(), r2 = (x) => Math.round(x * 100) / 100;
    let west = b.getWest(), east = b.getEast();
    if (east - west >= 360) { west = -180; east = 180; }
    else { west = wrapLon(west); east = wrapLon(east); }
    if (west === east) { west = -180; east = 180; }
    return { lat_min_deg: r2(clampLat(b.getSouth())), lat_max_deg: r2(clampLat(b.getNorth())),
             lon_min_deg: r2(west), lon_max_deg: r2(east) };
  }

  $("map-view").addEventListener("click", () => {
    state.doc.region = Object.assign({}, state.doc.region, viewRegion());
    schedule(0);
  });

  // -- time window (scenarios over a time window) ----------------------------
  // The slider steps through the window's epochs: start + k step, k < epochs.
  const utcText = (ms) => new Date(ms).toISOString().replace(/\.000Z$/, "Z");

  function drawTime(w) {
    const sec = $("time-section"), slider = $("time-slider");
    state.timeUtc = null; state.timeLabel = null;
    sec.hidden = !w;
    if (!w) return;
    const t0 = Date.parse(w.start_utc);
    slider.max = String(Math.max(0, w.epochs - 1));
    slider.value = "0";
    const show = () => {
      const k = Number(slider.value);
      state.timeUtc = utcText(t0 + k * w.step_s * 1000);
      state.timeLabel = state.timeUtc.replace("T", " ").replace("Z", " UTC");
      $("time-label").textContent = `${state.timeLabel}  (epoch ${k + 1} of ${w.epochs})`;
      $("time-range").textContent = `${w.start_utc} to ${w.end_utc}, every ${w.step_s} s`;
    };
    slider.oninput = () => { show(); schedule(); };
    show();
  }

  // -- scenarios -------------------------------------------------------------
  function openScenario(info) {
    state.info = info;
    state.doc = JSON.parse(JSON.stringify(info.document));
    state.ellipseAt = null;
    ellipseLayer.clearLayers();
    $("ellipse-panel").innerHTML =
      "<p class='hint'>Click the map (or a target) for the error ellipse there.</p>";
    $("scenario-title").textContent = `${info.title} (${info.configuration})`;
    state.product = "gdop";
    state.savedSigmas = {};
    drawFields();
    drawSignal();
    drawPlaces();
    drawVisibility();
    drawTime(info.window);
    const r = state.doc.region;
    const east = r.lon_min_deg > r.lon_max_deg ? r.lon_max_deg + 360 : r.lon_max_deg;
    map.fitBounds([[r.lat_min_deg, r.lon_min_deg], [r.lat_max_deg, east]]);
    drawMarkers();
    showMessage("");
    schedule(0);
  }

  async function loadScenario(name) {
    try { openScenario(await getJson(`/api/scenarios/${encodeURIComponent(name)}`)); }
    catch (err) { showError(err); }
  }

  $("scenario-select").addEventListener("change", (ev) => {
    const v = ev.target.value;
    if (v.startsWith("upload:")) openScenario(state.uploads[v]);
    else loadScenario(v);
  });
  state.uploads = {};

  $("upload").addEventListener("change", async (ev) => {
    const file = ev.target.files[0];
    ev.target.value = "";
    if (!file) return;
    try {
      const info = await getJson("/api/scenarios/parse",
                                 { toml: await file.text(), filename: file.name });
      const key = `upload:${file.name}`;
      state.uploads[key] = info;
      const sel = $("scenario-select");
      let opt = [...sel.options].find((o) => o.value === key);
      if (!opt) { opt = new Option(`${file.name} (uploaded)`, key); sel.add(opt); }
      sel.value = key;
      openScenario(info);
    } catch (err) { showError(err); }
  });

  // -- downloads -------------------------------------------------------------
  async function download(fmt) {
    const id = `download-${fmt.id}`;
    busy(id, `preparing the ${fmt.label}`);
    try {
      const body = withTime({ scenario: state.doc, nodes: state.nodes });
      if (fmt.id !== "toml" && state.product !== "gdop") body.product = state.product;
      const r = await api(`/api/download/${fmt.id}`, body);
      const cd = r.headers.get("content-disposition") || "";
      const name = (cd.match(/filename="([^"]+)"/) || [])[1] || `scenario${fmt.suffix}`;
      const url = URL.createObjectURL(await r.blob());
      const a = document.createElement("a");
      a.href = url; a.download = name;
      document.body.appendChild(a); a.click(); a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
      const s = done(id) / 1000;
      $("download-status").textContent = `${name}: prepared in ${s.toFixed(1)} s`;
    } catch (err) { done(id); showError(err); }
  }

  async function start() {
    try {
      const [list, formats] = await Promise.all([getJson("/api/scenarios"), getJson("/api/downloads")]);
      state.earth = list.earth;
      const sel = $("scenario-select");
      for (const s of list.scenarios) sel.add(new Option(`${s.name} (${s.configuration})`, s.name));
      sel.value = list.initial;
      for (const f of formats) {
        const b = document.createElement("button");
        b.type = "button"; b.textContent = f.label; b.dataset.format = f.id;
        if (f.id !== "toml") b.dataset.map = "1";
        if (f.signal_maps) b.dataset.signalMaps = "1";
        b.addEventListener("click", () => download(f));
        $("downloads").appendChild(b);
      }
      await loadScenario(list.initial);
    } catch (err) { showError(err); }
  }

  window.planner = { state, map, requestMap, requestEllipse };
  start();
})();
