#!/usr/bin/python3
"""SMTP server for the tests.

Listens on a free port of the given loopback address and records, in the
output directory:
  commands.log   every command line received, one a line ("EHLO localhost")
  N.eml          the raw bytes of message N as received (after the final dot
                 is taken off and doubled dots are undone)
  N.from, N.rcpt the envelope sender, and the recipients one a line
  N.done         written last, once the message is complete
When it is ready it writes "PORT\\n" into the ready file.

Modes:
  --tls CERT KEY      implicit TLS from the first byte
  --starttls CERT KEY offer STARTTLS on a plain connection
  --auth USER PASS    offer AUTH (also without TLS) and require it for mail
  --no-ehlo           refuse EHLO, so the client falls back to HELO
  --reject-data       refuse every message after its data
  --drop-at-quit      drop the connection on QUIT without answering it
  --silent            accept connections and never answer
"""

import argparse
import os
import signal
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Recorder:
    def __init__(self, out_dir, reject_data):
        self.out_dir = out_dir
        self.reject_data = reject_data
        self.lock = threading.Lock()
        self.count = 0

    def path(self, name):
        return os.path.join(self.out_dir, name)

    def command(self, line):
        with self.lock:
            with open(self.path("commands.log"), "a", encoding="utf-8", errors="surrogateescape") as f:
                f.write(line + "\n")

    async def handle_DATA(self, server, session, envelope):
        if self.reject_data:
            return "554 5.6.0 Message refused"
        with self.lock:
            self.count += 1
            n = self.count
        with open(self.path(f"{n}.eml"), "wb") as f:
            f.write(envelope.original_content)
        with open(self.path(f"{n}.from"), "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(envelope.mail_from)
        with open(self.path(f"{n}.rcpt"), "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write("".join(r + "\n" for r in envelope.rcpt_tos))
        with open(self.path(f"{n}.done"), "w") as f:
            f.write("")
        return "250 OK"


class RecordingSMTP(SMTP):
    def __init__(self, handler, recorder, no_ehlo, drop_at_quit, **kwargs):
        super().__init__(handler, **kwargs)
        if no_ehlo:
            self._smtp_methods["EHLO"] = self._refuse_ehlo
        if drop_at_quit:
            self._smtp_methods["QUIT"] = self._drop_quit
        for name, method in list(self._smtp_methods.items()):
            self._smtp_methods[name] = self._recorded(recorder, name, method)

    async def _refuse_ehlo(self, arg):
        await self.push("502 5.5.2 Error: command not recognized")

    async def _drop_quit(self, arg):
        self._handler_coroutine.cancel()
        self.transport.abort()

    @staticmethod
    def _recorded(recorder, name, method):
        async def call(arg):
            recorder.command(name if arg is None else f"{name} {arg}")
            return await method(arg)
        return call


class RecordingController(Controller):
    def __init__(self, handler, recorder, no_ehlo, drop_at_quit, **kwargs):
        self.recorder = recorder
        self.no_ehlo = no_ehlo
        self.drop_at_quit = drop_at_quit
        super().__init__(handler, **kwargs)

    def factory(self):
        return RecordingSMTP(self.handler, self.recorder, self.no_ehlo, self.drop_at_quit, **self.SMTP_kwargs)


def free_port(host):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def server_context(cert, key):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    return ctx


def run_silent(host, ready, stop):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.bind((host, 0))
    listener.listen(16)
    listener.settimeout(0.2)
    held = []
    ready(listener.getsockname()[1])
    while not stop.is_set():
        try:
            conn, _ = listener.accept()
            held.append(conn)  # kept open, never answered
        except socket.timeout:
            pass
    for conn in held:
        conn.close()
    listener.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="fixed port (default: a free one)")
    parser.add_argument("--out", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--starttls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--auth", nargs=2, metavar=("USER", "PASS"))
    parser.add_argument("--no-ehlo", action="store_true")
    parser.add_argument("--reject-data", action="store_true")
    parser.add_argument("--drop-at-quit", action="store_true")
    parser.add_argument("--silent", action="store_true")
    args = parser.parse_args()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    def ready(port):
        tmp = args.ready + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{port}\n")
        os.rename(tmp, args.ready)

    if args.silent:
        run_silent(args.host, ready, stop)
        return 0

    recorder = Recorder(args.out, args.reject_data)
    kwargs = {}
    if args.tls:
        kwargs["ssl_context"] = server_context(*args.tls)
    if args.starttls:
        kwargs["tls_context"] = server_context(*args.starttls)
    if args.auth:
        user, password = args.auth[0].encode(), args.auth[1].encode()

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = isinstance(auth_data, LoginPassword) and auth_data.login == user and auth_data.password == password
            return AuthResult(success=ok, handled=False, auth_data=auth_data)

        kwargs.update(authenticator=authenticator, auth_required=True, auth_require_tls=False)

    controller = None
    for _ in range(20):
        port = args.port or free_port(args.host)
        try:
            controller = RecordingController(recorder, recorder, args.no_ehlo, args.drop_at_quit, hostname=args.host,
                                             port=port, **kwargs)
            controller.start()
            break
        except OSError:
            controller = None
    if controller is None:
        print("smtpd: no free port", file=sys.stderr)
        return 1
    # The controller's own readiness probe leaves nothing in the log: it sends no command.
    ready(port)
    while not stop.wait(0.2):
        pass
    controller.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
