// Walks the workbench like a user: every section, every control that reaches the core or
// the application. Failures are collected into <pre id="test-log">; PASS when none.
(async function () {
  var log = [];
  function check(c, what) { if (!c) log.push('FAIL ' + what); }
  function $(s) { return document.querySelector(s); }
  function text(s) { var e = $(s); return e ? e.textContent : ''; }
  function realSleep(ms) { window.__test.post('/sleep?ms=' + ms); }
  function tick(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  async function wait(fn, what) {
    for (var i = 0; i < 300; i++) { var v = fn(); if (v) return v; realSleep(10); await tick(50); }
    throw new Error('timed out waiting for ' + what);
  }
  async function click(s) { var e = await wait(function () { var x = $(s); return x && !x.disabled && x; }, s); e.click(); }
  function change(s, v) {
    var e = $(s);
    if (!e) { log.push('FAIL missing ' + s); return; }
    if (e.type === 'checkbox') e.checked = v; else e.value = v;
    e.dispatchEvent(new Event('change'));
  }
  // No reply outstanding, and the replies' drawing done.
  async function idle() {
    await wait(function() {
      return window.__test.pending === 0 && !$('#busy').classList.contains('show');
    }, 'idle');
    await tick(0);
  }
  async function nav(s) { await idle(); $('nav a[data-s=' + s + ']').click(); await wait(function () { return $('#s-' + s + '.on'); }, s); }
  function lastReply(method) { return JSON.parse(window.__test.post('/last?method=' + encodeURIComponent(method))); }
  // An error answer must show as the core worded it; a success must leave no error.
  async function shown(method) {
    await idle();
    var r = lastReply(method);
    if (r && r.ok === false) check(text('#err').indexOf(r.error) >= 0, method + ' error shown: ' + text('#err'));
    $('#err b') && $('#err b').click();
    return r;
  }
  try {
    await wait(function () { return $('#ob-done'); }, 'onboarding');
    change('#ob-mode', 'stream_faithful');
    await shown('config.update');
    await click('#ob-done');
    await wait(function () { return !$('#ob-done') && $('#s-home .card'); }, 'onboarding done');

    await nav('perm');
    await wait(function () { return text('#s-perm').indexOf('未允许') >= 0; }, 'permission states');
    await click('[data-kind=ax]');
    await shown('native.openPermissions');

    await nav('set');
    await wait(function () { return $('[data-key=bleed_gate_enabled]'); }, 'settings read');
    change('[data-key=bleed_gate_enabled]', false);
    await shown('config.update');
    change('[data-key=workbench_theme]', 'dark');
    await idle();
    check(document.body.className === 't-dark', 'theme applied');
    change('[data-key=obsidian_inbox_subdir]', 'Inbox2');
    await idle();
    change('[data-key=dialogue_custom_categories]', '客户， 内部');
    await idle();
    await click('#pick-vault');
    await wait(function () { var e = $('[data-key=obsidian_vault_path]'); return e && e.value === '/tmp/vault'; }, 'vault path');
    change('[data-key=workbench_theme]', 'focus');
    await idle();
    // Keys the application fixes are text, and no gesture is offered that it cannot do.
    check(text('[data-key=dictation_hotkey]') === '右 Alt' && !$('select[data-key=dictation_hotkey]'), 'dictation key is fixed text');
    check(text('[data-key=private_hotkey]') === '轻点左 Alt' && !$('select[data-key=private_hotkey]'), 'private key is fixed text');
    var gestures = [].map.call($('[data-key=dictation_gesture]').options, function (o) { return o.value; }).join();
    check(gestures === 'hold,toggle', 'gestures offered: ' + gestures);
    check($('[data-key=dialogue_recording_consent_accepted]').disabled, 'consent cannot be granted on the page');
    // The microphones are the sound system's; a refused choice goes back to what is stored.
    await wait(function () { return $('[data-key=input_device] option[value=usb_mic]'); }, 'microphone list');
    check(text('[data-key=input_device] option[value=usb_mic]') === 'USB 麦克风', 'microphone named');
    window.__test.post('/hook?name=break-config');
    change('[data-key=input_device]', 'usb_mic');
    await shown('config.update');
    await wait(function () { return $('[data-key=input_device]').value === ''; }, 'refused microphone undone');
    window.__test.post('/hook?name=mend-config');
    change('[data-key=input_device]', 'usb_mic');
    await idle();
    change('[data-key=dictation_gesture]', 'toggle');
    await idle();
    change('[data-key=selection_translate_target]', 'ja');
    await idle();
    var listed = JSON.parse(window.__test.post('/count?method=native.listInputDevices'));
    await nav('home');
    await nav('set');
    await wait(function () { return $('[data-key=input_device]') && $('[data-key=input_device]').value === 'usb_mic' &&
      $('[data-key=selection_translate_target]').value === 'ja'; }, 'stored choices shown again');
    await idle();
    check(JSON.parse(window.__test.post('/count?method=native.listInputDevices')) === listed + 1, 'microphones read again on entering');
    // Recogniser tiers whose models are not on disk say so, and what choosing one needs.
    var tiers = [].map.call($('[data-key=offline_tier]').options, function (o) { return o.textContent; });
    check(tiers.join() === '专业（未安装）,轻量（未安装）', 'tiers marked: ' + tiers.join());
    check(text('[data-key=offline_tier] + span').indexOf('下载') >= 0, 'tier hint: ' + text('[data-key=offline_tier] + span'));
    // A gesture stored by another writer is named by what it does.
    window.__test.post('/hook?name=double-tap');
    await nav('home');
    window.__vpNotify('refresh');
    await idle();
    await wait(function () { return text('#s-home').indexOf('右 Alt · ') >= 0; }, 'home read again');
    check(text('#s-home').indexOf('右 Alt · 按一下开始/结束') >= 0 && text('#s-home').indexOf('double_tap') < 0, 'double_tap named on home');
    await nav('set');
    await wait(function () { return $('[data-key=dictation_gesture]'); }, 'settings again');
    var g = $('[data-key=dictation_gesture]');
    check(g.options[g.selectedIndex].textContent === '按一下开始/结束' && text('#s-set').indexOf('double_tap') < 0, 'double_tap shown as toggle');
    change('[data-key=dictation_gesture]', 'toggle');
    await idle();
    // The chord field takes only what the application can parse; editing chords need a yes.
    var chords = [['hello', null], ['t', null], ['ctrl', null], ['ctrl+shift', null], ['a+b', null], ['ctrl+f5', null],
      [' Ctrl + Shift + A ', 'ok'], ['\u2318+space', 'ok'], ['ctrl++t', 'ok'], ['ctrl+a+b', 'ok'], ['alt+escape', 'ok'],
      ['ctrl+c', 'edit'], ['Ctrl+V', 'edit'], ['ctrl+x', 'edit'], ['ctrl+z', 'edit'], ['ctrl+A', 'edit'], ['ctrl+s', 'edit'],
      ['ctrl+shift+c', 'ok']];
    for (var i = 0; i < chords.length; i++) {
      var typed = chords[i][0], want = chords[i][1], before = JSON.parse(window.__test.post('/count?method=config.update'));
      change('[data-key=selection_translate_hotkey]', typed);
      await idle();
      var saved = JSON.parse(window.__test.post('/count?method=config.update')) - before;
      if (want === null) {
        check(saved === 0 && text('#chord-msg').indexOf('无法识别的快捷键') === 0, typed + ' refused: ' + text('#chord-msg'));
        check($('[data-key=selection_translate_hotkey]').value !== typed, typed + ' not left in the field');
      } else if (want === 'ok') {
        check(saved === 1 && lastReply('config.update').data.selection_translate_hotkey === typed, typed + ' saved');
      } else {
        check(saved === 0 && text('#chord-msg').indexOf('Ctrl+' + typed.slice(-1).toUpperCase() + ' 是程序用来') === 0 &&
          text('#chord-msg').indexOf('仍要使用吗') >= 0, typed + ' warned: ' + text('#chord-msg'));
        await click('#chord-cancel');
        check(JSON.parse(window.__test.post('/count?method=config.update')) === before, typed + ' cancelled');
      }
    }
    change('[data-key=selection_translate_hotkey]', 'ctrl+c');
    await click('#chord-keep');
    await idle();
    check(lastReply('config.update').data.selection_translate_hotkey === 'ctrl+c', 'editing chord kept after yes');
    change('[data-key=selection_translate_hotkey]', 'ctrl+t');
    await idle();

    await nav('hot');
    await click('#hw-add');
    check(text('#err').indexOf('请输入热词') >= 0, 'empty term refused');
    $('#hw-term').value = 'Kubernetes'; $('#hw-alias').value = '库伯， k8s'; $('#hw-strict').value = 'K8S';
    await click('#hw-add');
    await wait(function () { return $('[data-del=Kubernetes]'); }, 'added hotword');
    await click('[data-take=Tauri]');
    await wait(function () { return $('[data-del=Tauri]'); }, 'taken candidate');
    await click('[data-dismiss=Zig]');
    await wait(function () { return !$('[data-dismiss=Zig]'); }, 'dismissed candidate');
    await click('[data-del=Kubernetes]');
    await wait(function () { return !$('[data-del=Kubernetes]'); }, 'deleted hotword');

    await nav('model');
    // A pack put into the models folder behind the open section shows without 刷新 once the
    // application, which looks for what nobody announces, says how things stand may have changed;
    // left alone, the open section reads nothing after entering, a minute on and more.
    await wait(function() {
      return $('[data-pack=meeting_pro]');
    }, 'packs');
    check($('[data-pack=meeting_pro]').textContent === '下载', 'second embedder missing at first');
    await idle();
    var entered = JSON.parse(window.__test.post('/count?method=models.status'));
    window.__test.post('/hook?name=install-meeting-pro');
    await tick(90000);
    var unprompted = JSON.parse(window.__test.post('/count?method=models.status')) - entered;
    check(unprompted === 0, 'an open section left alone read how things stand: ' + unprompted + ' reads');
    window.__vpNotify('state');
    await wait(function() {
      var b = $('[data-pack=meeting_pro]');
      return b && b.textContent === '重新校验';
    }, 'installed pack shown');
    await click('#s-model button.g');
    await shown('models.status');
    await click('#warmup');
    await shown('models.warmup');
    // Tiers are said by name, never by the settings' codes.
    check(
        !/\b(lite|pro|ultra|max)\b/.test(text('#s-model')) && !/\b(lite|pro|ultra|max)\b/.test(text('#s-home')),
        'tier codes shown: ' + text('#s-model'));
    // The advice asks for packs that are missing here: taking it has the application download them
    // first (the test server starts the first, as the application does), and a failed download is
    // said in words.
    if ($('#use-advice')) {
      check(text('#advice-needs').indexOf('需要先下载') >= 0, 'advice says what to download: ' + text('#s-model'));
      await click('#use-advice');
      await wait(function() {
        return text('#dl-state') === '失败' || !!$('#dl-error');
      }, 'advice download failed');
      check(
          /^模型仓库 127\.0\.0\.1:\d+ 上没有这个模型文件/.test(text('#dl-error')),
          'download failure in words: ' + text('#dl-error'));
      check(text('#s-model').indexOf('http') < 0, 'no raw address or English: ' + text('#s-model'));
    }
    $('#mirror').value = window.__TEST_MIRROR__;
    $('#mirror').dispatchEvent(new Event('input'));
    await click('[data-pack=meeting]');
    await wait(function () { return text('#dl-state') === '下载中' && parseFloat($('#dl-bar').style.width) > 0; }, 'download progress');
    check(/\/s$/.test(text('#dl-speed')), 'speed shown: ' + text('#dl-speed'));
    check($('[data-pack=pro]').disabled, 'other packs wait while a download runs');
    await click('#dl-cancel');
    await wait(function () { return text('#dl-state') === '已取消'; }, 'download cancelled');

    await nav('meet');
    check(!$('#consent'), 'no consent card on the page');
    await wait(function () { return $('#meet-mode'); }, 'recording controls');
    change('#meet-mode', 'online_1v1');
    await click('#meet-start');
    await wait(function () { return text('#s-meet').indexOf('正在录制') >= 0; }, 'recording shown');
    await click('#meet-stop');
    await wait(function () { return text('#busy').indexOf('正在停止录制并转写') >= 0; }, 'stop shows running');
    check(text('#meet-state') === '正在转写…' && text('#s-meet').indexOf('正在录制') < 0, 'transcribing shown: ' + text('#meet-state'));
    await shown('native.stopMeeting');
    check(!$('#meet-state'), 'no meeting state once the stop is answered: ' + text('#meet-state'));
    await click('#meet-import');
    await wait(function () { return text('#dlg-view').indexOf('导入的访谈') >= 0; }, 'imported dialogue opened');
    await click('[data-id=dlg-a]');
    await wait(function () { return $('#emotion-chart polyline'); }, 'emotion curve');
    check(document.querySelectorAll('#emotion-chart circle').length === 3, 'one point per emotion sample');
    // Transcript text is shown as text, never as markup.
    check(!window.__injected && !$('#dlg-view img') && text('#dlg-view').indexOf('<img src=x') >= 0, 'transcript shown as text');
    $('[data-spk=spk_1]').value = '王经理';
    await click('[data-rename=spk_1]');
    await wait(function () { return [].some.call(document.querySelectorAll('#dlg-view .turn b'), function (b) { return b.textContent === '王经理'; }); }, 'renamed speaker in turns');
    $('[data-tag=spk_1]').value = '同事';
    await click('[data-enroll=spk_1]');
    await shown('voiceprints.enroll_from_dialogue');
    await click('#dlg-export');
    await shown('dialogues.export_obsidian');
    change('#persp', 'relationship');
    await click('#dlg-analyze');
    await shown('dialogues.analyze_insights');
    await click('[data-id=dlg-b]');
    await wait(function () { return text('#dlg-view').indexOf('导入的访谈') >= 0; }, 'second dialogue');
    await click('#dlg-trash');
    await wait(function () { return !$('[data-id=dlg-b]'); }, 'trashed dialogue leaves the list');
    change('#show-trash', true);
    await wait(function () { return $('[data-id=dlg-b] .tag'); }, 'trashed dialogue with trash tag');

    await nav('hist');
    await wait(function () { return $('[data-private=sess-1]'); }, 'history');
    $('#h-query').value = '预算'; $('#h-date').value = window.__TEST_DATE__;
    await click('#h-search');
    await wait(function () { return text('#s-hist').indexOf('共 1 条') >= 0; }, 'search result');
    await click('[data-private=sess-1]');
    await wait(function () { return !$('[data-private=sess-1]') && lastReply('archive.move_to_private'); }, 'moved to private');
    // Private records leave the searchable history.
    $('#h-query').value = ''; $('#h-date').value = '';
    await click('#h-search');
    await wait(function () { return text('#s-hist').indexOf('共 2 条') >= 0 && !$('[data-private=sess-1]'); }, 'history without the private record');

    await nav('stat');
    await wait(function () { return $('#daily-chart rect') && $('#hourly-chart rect'); }, 'charts');
    change('#range', '');
    await wait(function () { return $('#daily-chart'); }, 'all-time chart');
    change('#range', '7');
    await idle();

    await nav('vp');
    await wait(function () { return text('#s-vp').indexOf('已登记的声纹') >= 0; }, 'voiceprints');
    if ($('[data-vp]')) {
      await click('[data-vp]');
      await click('[data-vp]');
      await shown('voiceprints.delete');
    }

    var before = JSON.parse(window.__test.post('/count?method=bootstrap'));
    window.__vpNotify('refresh');
    await idle();
    check(JSON.parse(window.__test.post('/count?method=bootstrap')) === before + 1, 'refresh asks for bootstrap');
    // The application says how things stand may have changed (a dictation loaded the models, the
    // chord was let go): the page asks once, on a section that otherwise asks nothing.
    var reads = JSON.parse(window.__test.post('/count?method=models.status'));
    window.__vpNotify('state');
    await idle();
    check(JSON.parse(window.__test.post('/count?method=models.status')) === reads + 1, 'a change said is read');

    // A refresh that changes nothing changes no element, in every section, through the page's
    // own looks at how things stand that follow it.
    var sections = ['home', 'perm', 'set', 'hot', 'model', 'meet', 'hist', 'stat', 'vp'];
    for (var k = 0; k < sections.length; k++) {
      await nav(sections[k]);
      await idle();
      await tick(2500);
      await idle();
      var changes = [];
      var observer = new MutationObserver(function(records) {
        records.forEach(function(r) {
          changes.push(r.type + ' ' + (r.target.id || r.target.nodeName) + ' ' + (r.attributeName || ''));
        });
      });
      observer.observe(document.body, {subtree: true, childList: true, attributes: true, characterData: true});
      window.__vpNotify('refresh');
      await idle();
      await tick(2500);
      await idle();
      observer.takeRecords().forEach(function(r) {
        changes.push(r.type + ' ' + (r.target.id || r.target.nodeName));
      });
      observer.disconnect();
      check(!changes.length, sections[k] + ' changed on a refresh: ' + changes.slice(0, 5).join('; '));
    }
  } catch (e) {
    log.push('ERROR ' + e.message);
  }
  var pre = document.createElement('pre');
  pre.id = 'test-log';
  pre.textContent = log.length ? log.join('\n') : 'PASS';
  document.body.appendChild(pre);
})();
