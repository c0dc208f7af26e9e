// Shows the live-update connection state of a start page in the element with id "live",
// reconnecting when the socket closes.
(function () {
  var status = document.getElementById("live");
  if (!status) return;
  var clientId = "page-" + Math.random().toString(16).slice(2, 10);
  function connect() {
    var scheme = location.protocol === "https:" ? "wss://" : "ws://";
    var socket = new WebSocket(scheme + location.host + "/ws/stats?client_id=" + clientId);
    socket.onmessage = function (event) {
      var message;
      try { message = JSON.parse(event.data); } catch (e) { return; }
      if (message.type === "stats") status.textContent = "实时连接：在线 " + message.online_count;
    };
    socket.onclose = function () {
      status.textContent = "实时连接：已断开，正在重连…";
      setTimeout(connect, 3000);
    };
  }
  connect();
})();
