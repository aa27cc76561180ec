// The lab page: the state arrives as server-sent events (the whole state as
// JSON on each change) and is drawn with textContent alone, so that no text
// from a unit, a record or a case field is ever read as markup.
'use strict';
(() => {
  const $ = (sel, root = document) => root.querySelector(sel);
  const cards = new Map();
  let units = [];
  let selected = null;  // key of the unit the form is open for

  function text(el, t) {
    t = t == null ? '' : String(t);
    if (el.textContent !== t) el.textContent = t;
  }

  function bytes(n) {
    const u = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
    let i = 0;
    while (n >= 1024 && i < u.length - 1) { n /= 1024; ++i; }
    return (i ? n.toFixed(1) : String(Math.round(n))) + ' ' + u[i];
  }

  function clock(s) {
    if (!(s >= 0)) return '--:--';
    s = Math.round(s);
    const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, r = s % 60;
    const mm = String(m).padStart(h ? 2 : 1, '0'), ss = String(r).padStart(2, '0');
    return h ? h + ':' + mm + ':' + ss : mm + ':' + ss;
  }

  async function post(path, body) {
    const r = await fetch(path, {
      method: 'POST', credentials: 'same-origin',
      headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)});
    let j = {};
    try { j = await r.json(); } catch (e) { /* no JSON body */ }
    if (!r.ok) throw new Error(j.error || 'refused (HTTP ' + r.status + ')');
    return j;
  }

  function renderUnits(s) {
    units = s.units;
    const body = $('#units tbody');
    const rows = new Map([...body.children].map(tr => [tr.dataset.key, tr]));
    for (const u of s.units) {
      let tr = rows.get(u.key);
      if (!tr) {
        tr = document.createElement('tr');
        tr.dataset.key = u.key;
        for (let i = 0; i < 5; ++i) tr.appendChild(document.createElement('td'));
        const td = document.createElement('td');
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'new-acq';
        b.textContent = 'New acquisition';
        b.addEventListener('click', () => openForm(tr.dataset.key));
        td.appendChild(b);
        tr.appendChild(td);
      }
      rows.delete(u.key);
      body.appendChild(tr);
      tr.dataset.name = u.zav_text1;
      const c = tr.children;
      text(c[0], u.index);
      text(c[1], u.zav_text1);
      text(c[2], u.zav_text2);
      text(c[3], [u.source_text1, u.source_text2].filter(Boolean).join(' / '));
      text(c[4], u.busy ? 'imaging' : 'idle');
      c[4].className = u.busy ? 'busy' : '';
      $('button', c[5]).disabled = u.busy;
    }
    for (const tr of rows.values()) tr.remove();
    $('#no-units').hidden = s.units.length > 0;
    text($('#units-listed'), s.units_listed_at ? 'listed ' + s.units_listed_at : 'listing...');
    $('#units-error').hidden = !s.units_error;
    text($('#units-error'), s.units_error);
    if (selected && !s.units.some(u => u.key === selected)) closeForm();
  }

  function openForm(key) {
    const u = units.find(x => x.key === key);
    if (!u) return;
    selected = key;
    text($('#start-unit'), u.zav_text1 + ' (unit ' + u.index + ')');
    text($('#start-error'), '');
    // The whole disk is offered when the unit says how large it is.
    const f = $('#start-form').elements;
    $('#whole-disk').hidden = !u.sectors;
    text($('#disk-size'), u.sectors ? 'the disk has ' + u.sectors : '');
    if (u.sectors && !f.count.value) { f.lba.value = '0'; f.count.value = String(u.sectors); }
    showEwfNote();
    $('#start-section').hidden = false;
    f.name.focus();
  }

  function selectedUnit() { return units.find(x => x.key === selected); }

  function showEwfNote() {
    $('#ewf-note').hidden = $('#start-form').elements.format.value !== 'ewf';
  }

  // What the server would refuse, said before anything is sent.
  function formProblem(f) {
    const u = selectedUnit();
    const whole = /^[0-9]+$/;
    const lba = f.lba.value.trim() || '0', count = f.count.value.trim();
    if (!whole.test(lba) || !whole.test(count)) return 'first sector and sector count are whole numbers';
    if (u && u.sectors) {
      const first = BigInt(lba), n = BigInt(count), size = BigInt(u.sectors);
      if (first >= size) return 'the disk has ' + u.sectors + ' sectors: from sector ' + lba + ' there is none';
      if (n > size - first)
        return 'the disk has ' + u.sectors + ' sectors: from sector ' + lba + ' at most ' + (size - first);
    }
    if (f.format.value === 'ewf') {
      for (const k of ['case_number', 'evidence', 'examiner', 'description', 'notes'])
        if (/[\r\n\t]/.test(f[k].value))
          return 'an E01 holds each case text on one line: the ' + k.replace('_', ' ') + ' holds a line break or tab';
    }
    return '';
  }

  function closeForm() {
    selected = null;
    $('#start-section').hidden = true;
  }

  async function submitForm(ev) {
    ev.preventDefault();
    const f = ev.target.elements;
    const problem = formProblem(f);
    if (problem) { text($('#start-error'), problem); return; }
    const hashes = ['md5', 'sha1', 'sha256', 'sha512'].filter(h => f[h].checked);
    const body = {
      unit: selected, name: f.name.value.trim(), lba: f.lba.value.trim() || '0', count: f.count.value.trim(),
      format: f.format.value, hashes: hashes.length ? hashes.join(',') : 'none', verify: f.verify.checked,
      case: {case_number: f.case_number.value, evidence: f.evidence.value, examiner: f.examiner.value,
             description: f.description.value, notes: f.notes.value}};
    try {
      await post('/api/start', body);
      // The next disk starts from an empty form: no case field of this one
      // may slip into another's record.
      ev.target.reset();
      closeForm();
    } catch (e) {
      text($('#start-error'), e.message);
    }
  }

  function bannerKind(a) {
    if (a.verification === 'mismatch') return 'bad';
    if (/^(done|complete)$/.test(a.state) && a.bad === 0) return 'good';
    if (/bad sector|cancel|interrupt|incomplete/.test(a.state) || a.bad > 0) return 'warn';
    return 'bad';
  }

  function dl(el, pairs) {
    const key = JSON.stringify(pairs);
    if (el.dataset.shown === key) return;
    el.dataset.shown = key;
    el.replaceChildren();
    for (const [k, v] of pairs) {
      const dt = document.createElement('dt'), dd = document.createElement('dd');
      dt.textContent = k;
      dd.textContent = v;
      el.append(dt, dd);
    }
  }

  function card(name) {
    let c = cards.get(name);
    if (c) return c;
    c = $('#acq-template').content.firstElementChild.cloneNode(true);
    c.dataset.name = name;
    $('.cancel', c).addEventListener('click', async () => {
      try { await post('/api/cancel', {name}); } catch (e) { text($('.error', c), e.message); $('.error', c).hidden = false; }
    });
    $('.resume-button', c).addEventListener('click', async () => {
      try { await post('/api/resume', {name}); } catch (e) { text($('.error', c), e.message); $('.error', c).hidden = false; }
    });
    cards.set(name, c);
    return c;
  }

  function renderMap(el, cells) {
    while (el.children.length < cells.length) {
      const d = document.createElement('div');
      d.className = 'cell';
      el.appendChild(d);
    }
    while (el.children.length > cells.length) el.lastChild.remove();
    const cls = {'+': 'cell good', '-': 'cell bad', '*': 'cell part', '?': 'cell'};
    for (let i = 0; i < cells.length; ++i) {
      const want = cls[cells[i]] || 'cell';
      if (el.children[i].className !== want) el.children[i].className = want;
    }
  }

  function renderAcq(a) {
    const c = card(a.name);
    // Most cards do not change from one event to the next: leave them be.
    const key = JSON.stringify(a);
    if (c.dataset.shown === key) return c;
    c.dataset.shown = key;
    c.dataset.state = a.state;
    c.dataset.running = a.running ? 'yes' : 'no';
    text($('.acq-name', c), a.name);
    text($('.acq-unit', c), (a.unit.zav_text1 || '') + ' · sectors ' + a.first_lba + ' + ' + a.count + ' · ' + a.format);
    text($('.acq-state', c), a.state);
    const banner = $('.banner', c);
    banner.hidden = !a.banner;
    if (a.banner) {
      text(banner, a.banner + (a.verification ? ' · verification: ' + a.verification : ''));
      banner.dataset.kind = bannerKind(a);
    }
    const verify = $('.verify', c);
    verify.hidden = a.verify_percent == null;
    if (a.verify_percent != null) {
      const v = Math.max(0, Math.min(100, a.verify_percent));
      $('.bar-fill', verify).style.width = v.toFixed(1) + '%';
      $('.bar', verify).dataset.percent = v.toFixed(1);
      text($('.verify-percent', verify), v.toFixed(1) + ' %');
    }
    const pct = Math.max(0, Math.min(100, a.percent));
    $('.bar-fill', c).style.width = pct.toFixed(1) + '%';
    $('.bar', c).dataset.percent = pct.toFixed(1);
    text($('.percent', c), pct.toFixed(1) + ' %');
    text($('.rate', c), a.running ? bytes(a.rate) + '/s' : '');
    text($('.eta', c), a.running ? 'ETA ' + clock(a.eta) : '');
    text($('.good', c), 'good ' + a.good);
    text($('.bad', c), 'bad ' + a.bad);
    text($('.unread', c), 'missing ' + a.unread);
    renderMap($('.map', c), a.cells || '');
    const k = a.case;
    dl($('.case', c), [['Case', k.case_number], ['Evidence', k.evidence], ['Examiner', k.examiner],
                       ['Description', k.description], ['Notes', k.notes]].filter(p => p[1]));
    const h = Object.entries(a.hashes || {});
    if (a.verification) h.push(['verification', a.verification]);
    dl($('.hashes', c), h);
    const err = $('.error', c);
    if (a.error) { text(err, a.error); err.hidden = false; }
    $('.resume', c).hidden = !a.resume_command;
    text($('.resume-command', c), a.resume_command || '');
    $('.cancel', c).hidden = !a.running;
    $('.cancel', c).disabled = a.state === 'cancelling';
    const files = $('.files', c);
    const fkey = JSON.stringify(a.files);
    if (files.dataset.shown !== fkey) {
      files.dataset.shown = fkey;
      files.replaceChildren();
      for (const [kind, file] of Object.entries(a.files)) {
        const link = document.createElement('a');
        link.href = '/files/' + encodeURIComponent(file);
        link.target = '_blank';
        link.rel = 'noopener';
        link.className = 'file-' + kind;
        link.textContent = kind;
        files.appendChild(link);
      }
    }
    return c;
  }

  function render(s) {
    text($('#folder'), s.dir);
    renderUnits(s);
    const list = $('#acquisitions');
    const seen = new Set();
    for (const a of [...s.acquisitions].reverse()) {
      list.appendChild(renderAcq(a));
      seen.add(a.name);
    }
    for (const [name, c] of cards) if (!seen.has(name)) { c.remove(); cards.delete(name); }
    $('#no-acq').hidden = s.acquisitions.length > 0;
  }

  function link(state) {
    const el = $('#link');
    el.dataset.state = state;
    text(el, state === 'live' ? 'live' : state === 'lost' ? 'reconnecting' : 'connecting');
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('#start-form').addEventListener('submit', submitForm);
    $('#start-close').addEventListener('click', closeForm);
    $('#start-form').elements.format.addEventListener('change', showEwfNote);
    $('#whole-disk').addEventListener('click', () => {
      const u = selectedUnit(), f = $('#start-form').elements;
      if (u && u.sectors) { f.lba.value = '0'; f.count.value = String(u.sectors); }
    });
    $('#refresh').addEventListener('click', () => post('/api/refresh', {}).catch(e => {
      text($('#units-error'), e.message); $('#units-error').hidden = false; }));
    // The first event carries the whole state at once; a separate fetch
    // could answer after a newer event and draw an older state over it.
    const connect = () => {
      const events = new EventSource('/api/events');
      events.onopen = () => link('live');
      // The browser reconnects by itself after a lost link, but not after a
      // refusal (503: as many pages open as the server serves): try again.
      events.onerror = () => {
        link('lost');
        if (events.readyState === EventSource.CLOSED) setTimeout(connect, 10000);
      };
      events.onmessage = e => { link('live'); render(JSON.parse(e.data)); };
    };
    connect();
  });
})();
