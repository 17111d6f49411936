// Placeholder page: keeps the window token, reads the event stream and lists every event
// it receives.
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
  var show = function (name, data) {
    var line = document.createElement('div');
    line.textContent = new Date().toISOString() + ' ' + name + ' ' + data;
    list.appendChild(line);
  };
  // fetch, unlike EventSource, can send the token as a header and sees every event name.
  fetch('/events', { headers: { 'X-Halvet-Token': token } }).then(function (res) {
    if (!res.ok) {
      status.textContent = 'Event stream refused (' + res.status + ').';
      return;
    }
    status.textContent = 'Connected. Events:';
    var reader = res.body.getReader();
    var decoder = new TextDecoder();
    var buffer = '';
    var pump = function () {
      return reader.read().then(function (chunk) {
        if (chunk.done) {
          status.textContent = 'Disconnected.';
          return;
        }
        buffer += decoder.decode(chunk.value, { stream: true });
        var end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          var block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          var name = 'message';
          var data = [];
          block.split('\n').forEach(function (line) {
            if (line.indexOf('event: ') === 0) name = line.slice(7);
            else if (line.indexOf('data: ') === 0) data.push(line.slice(6));
          });
          if (data.length) show(name, data.join('\n'));
        }
        return pump();
      });
    };
    return pump();
  }).catch(function () {
    status.textContent = 'Disconnected.';
  });
})();
