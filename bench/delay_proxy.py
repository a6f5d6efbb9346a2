#!/usr/bin/python3
"""A loopback TCP proxy that delays each direction by a fixed time, for
benchmarks of what a round trip costs: a client connects to the proxy's
port on 127.0.0.1, the proxy connects to the target there and forwards
every chunk after `delay` seconds (each direction on its own, so a round
trip costs twice the delay). It counts the connections and the bytes
each way (to_server, to_client: what went over the wire, whatever it holds). Used as a module (DelayProxy) or alone:

    bench/delay_proxy.py TARGET_PORT DELAY_SECONDS [--seconds LIMIT]

which prints the proxy's port and serves until LIMIT seconds (default 600)
have passed, so a forgotten proxy does not run on.
"""

import argparse
import asyncio
import socket
import sys
import threading
import time

CHUNK = 65536


def _quickack(sock):
    if sock is not None and hasattr(socket, "TCP_QUICKACK"):
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        except OSError:
            pass


class DelayProxy:
    """Runs the proxy in a thread of its own; `port` is where it listens.
    stop() (or leaving the with block) ends it and every connection."""

    def __init__(self, target_port, delay):
        self.target_port = target_port
        self.delay = delay
        self.port = None
        self.to_server = self.to_client = 0
        self.connections = 0
        self._loop = None
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self, timeout=10):
        self._thread.start()
        if not self._ready.wait(timeout):
            raise RuntimeError("the delay proxy did not start")
        return self

    def stop(self):
        if self._loop is not None and self._loop.is_running():
            done = asyncio.run_coroutine_threadsafe(self._shutdown(), self._loop)
            done.result(10)
        self._thread.join(10)

    async def _shutdown(self):
        tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        self._loop.call_soon(self._loop.stop)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _count(self, to_server, size):
        if to_server:
            self.to_server += size
        else:
            self.to_client += size

    async def _forward(self, reader, writer, source, to_server):
        queue = asyncio.Queue()

        async def take():
            while True:
                data = await reader.read(CHUNK)
                self._count(to_server, len(data))
                # The proxy must not add the delayed-ACK stall of its own
                # sockets (a server that answers in two writes waits for the
                # ACK of the first): quick ACKs, re-armed after every read.
                _quickack(source)
                await queue.put((time.monotonic() + self.delay, data))
                if not data:
                    return

        async def give():
            while True:
                due, data = await queue.get()
                await asyncio.sleep(max(0.0, due - time.monotonic()))
                if not data:
                    writer.close()
                    return
                writer.write(data)
                await writer.drain()

        try:
            await asyncio.gather(take(), give())
        except (ConnectionError, OSError):
            writer.close()

    async def _handle(self, reader, writer):
        self.connections += 1
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
            down, up = (w.get_extra_info("socket") for w in (writer, up_writer))
            for sock in (down, up):
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            await asyncio.gather(self._forward(reader, up_writer, down, True),
                                 self._forward(up_reader, writer, up, False))
        except OSError:
            writer.close()
        except asyncio.CancelledError:   # stop(): the proxy ends
            writer.close()

    def _run(self):
        self._loop = asyncio.new_event_loop()
        server = self._loop.run_until_complete(
            asyncio.start_server(self._handle, "127.0.0.1", 0))
        self.port = server.sockets[0].getsockname()[1]
        self._ready.set()
        try:
            self._loop.run_forever()
        finally:
            server.close()
            self._loop.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("target_port", type=int)
    ap.add_argument("delay", type=float, help="one-way delay in seconds")
    ap.add_argument("--seconds", type=float, default=600, help="run time limit")
    a = ap.parse_args()
    with DelayProxy(a.target_port, a.delay) as proxy:
        print(proxy.port, flush=True)
        time.sleep(a.seconds)


if __name__ == "__main__":
    sys.exit(main())
