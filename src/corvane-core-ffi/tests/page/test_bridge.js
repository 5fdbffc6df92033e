// Test stand-in for WebKit's script-message handler: every page message goes to the
// loopback test server, which forwards RPC methods to the real core and answers native
// actions from its script. Synchronous requests keep Chromium's virtual time honest.
(function () {
  var token = window.__TEST_TOKEN__;
  function post(path, body) {
    var x = new XMLHttpRequest();
    x.open('POST', path, false);
    x.setRequestHeader('X-Test-Token', token);
    x.setRequestHeader('Content-Type', 'application/json');
    x.send(body || '');
    if (x.status !== 200) throw new Error('test server answered ' + x.status);
    return x.responseText;
  }
  // `pending` counts the messages whose replies have not been delivered yet.
  window.__test = {
    post: post,
    pending: 0
  };
  window.webkit = { messageHandlers: { vpBridge: { postMessage: function (m) {
    var r = JSON.parse(post('/rpc', JSON.stringify(m)));
    if (r.reply == null) return;
    window.__test.pending++;
    setTimeout(function() {
      window.__test.pending--;
      window.__vpResolve && window.__vpResolve(m.id, r.reply);
    }, r.delay_ms || 0);
  } } } };
  // ?click=a,b: clicks each selector once it shows, for the screenshots of inner views.
  var clicks = new URLSearchParams(location.search).get('click');
  if (clicks) window.addEventListener('load', function () {
    var list = clicks.split(','), n = 0;
    (function next() {
      if (!list.length || ++n > 200) return;
      var e = document.querySelector(list[0]);
      if (e) { list.shift(); e.click(); }
      post('/sleep?ms=10');
      setTimeout(next, 50);
    })();
  });
})();
