"""A TCP proxy on loopback that passes the answers of its upstream slowly,
so that a pull through it is still running when the test acts.

    with SlowProxy(("127.0.0.1", 5000), bytes_per_second=64 << 10) as proxy:
        image = f"127.0.0.1:{proxy.port}/bk-test/layered:latest"
"""

import socket
import threading
import time


class SlowProxy:
    def __init__(self, upstream, bytes_per_second=64 << 10):
        self.upstream = upstream
        self.rate = bytes_per_second
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.sockets = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            for s in self.sockets:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
        self.thread.join(timeout=5)

    def _accept(self):
        while not self.stopping.is_set():
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                up = socket.create_connection(self.upstream, timeout=10)
            except OSError:
                client.close()
                continue
            up.settimeout(None)
            with self.lock:
                self.sockets += [client, up]
            threading.Thread(target=self._pump, args=(client, up, 0), daemon=True).start()
            threading.Thread(target=self._pump, args=(up, client, self.rate), daemon=True).start()

    def _pump(self, src, dst, rate):
        # Pieces of a tenth of the rate, one every tenth of a second.
        piece = max(1024, rate // 10) if rate else 65536
        try:
            while not self.stopping.is_set():
                data = src.recv(piece)
                if not data:
                    break
                dst.sendall(data)
                if rate:
                    time.sleep(len(data) / rate)
        except OSError:
            pass
        finally:
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass
