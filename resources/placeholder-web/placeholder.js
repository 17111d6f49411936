// Placeholder page: keeps the window token, subscribes to the event stream and lists
// every event it receives.
(function () {
  var m = /(?:^|[#&])token=([0-9a-f]{64})/.exec(window.location.hash);
  if (m) {
    sessionStorage.setItem('halvetToken', m[1]);
    history.replaceState(null, '', window.location.pathname + window.location.search);
  }
  var token = sessionStorage.getItem('halvetToken');
  var status = document.getElementById('status');
  var list = document.getElementById('events');
  if (!token) {
    status.textContent = 'No window token: open the address the program printed.';
    return;
  }
  var source = new EventSource('/events?window=main&token=' + token);
  source.onopen = function () { status.textContent = 'Connected. Events:'; };
  source.onerror = function () { status.textContent = 'Disconnected.'; };
  var show = function (name, data) {
    var line = document.createElement('div');
    line.textContent = new Date().toISOString() + ' ' + name + ' ' + data;
    list.appendChild(line);
  };
  source.onmessage = function (e) { show('message', e.data); };
  var origAdd = source.addEventListener.bind(source);
  window.halvetListen = function (name) { origAdd(name, function (e) { show(name, e.data); }); };
})();
