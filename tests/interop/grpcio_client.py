"""The built daemon driven by grpcio, Debian's gRPC library for Python, with stubs that protoc makes at the start.

Each case is a function below, run in a daemon of its own; the program fails unless every case passes.
Usage: grpcio_client.py <proto dir> [case...]
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

PROTO_DIR = sys.argv[1]


def make_stubs(into):
    protos = sorted(
        os.path.join("korvel", "v0", name)
        for name in os.listdir(os.path.join(PROTO_DIR, "korvel", "v0"))
        if name.endswith(".proto")
    )
    subprocess.run(
        ["protoc", f"-I{PROTO_DIR}", f"--python_out={into}", f"--grpc_python_out={into}",
         "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin", *protos],
        check=True,
    )
    sys.path.insert(0, into)


class Daemon:
    """orvaned in a home of its own, with an environment built from nothing."""

    def __init__(self, env=()):
        self.home = os.path.realpath(tempfile.mkdtemp(prefix="orvane-test-"))
        os.mkdir(f"{self.home}/bin")
        with open(f"{self.home}/bin/login", "w") as login:
            login.write('#!/bin/sh\nshift; exec /bin/sh -c "$1"\n')
        os.chmod(f"{self.home}/bin/login", 0o700)
        environment = {"HOME": self.home, "PATH": f"{self.home}/bin:/usr/bin:/bin", "SHELL": f"{self.home}/bin/login",
                       "ORVANE_CACHE_PROXY": "off", **dict(entry.split("=", 1) for entry in env)}
        self.process = subprocess.Popen(
            [f"{os.environ['ORVANE_BUILD_DIR']}/bin/orvaned", "serve", "--foreground", "--listen", "127.0.0.1:0"],
            env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        for line in self.process.stderr:
            serving = re.search(r"orvaned serving listen=(\S+)", line)
            if serving:
                self.address = serving.group(1)
                break
        else:
            raise RuntimeError("the daemon did not start")
        # The log goes on being read, so that the daemon never waits on a full pipe.
        threading.Thread(target=lambda: [None for _ in self.process.stderr], daemon=True).start()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=30)
        shutil.rmtree(self.home, ignore_errors=True)


def handshake(stub, timeout=10):
    from korvel.v0 import event_pb2
    return stub.Handshake(event_pb2.HandshakeRequest(client_protocol=1), timeout=timeout)


def idle_connections_say_goaway():
    """Calls that come after the server closed the idle connection go out on a new one: none fails."""
    import grpc
    from korvel.v0 import event_pb2_grpc
    daemon = Daemon(env=["ORVANE_API_IDLE_TIMEOUT=1s"])
    try:
        calls, pause = int(os.environ.get("GRPCIO_IDLE_CALLS", "12")), float(os.environ.get("GRPCIO_IDLE_PAUSE", "1.5"))
        with grpc.insecure_channel(daemon.address) as channel:
            stub = event_pb2_grpc.EventServiceStub(channel)
            failed = []
            for call in range(calls):
                try:
                    handshake(stub)
                except grpc.RpcError as error:
                    failed.append(f"call {call}: {error.code()} {error.details()}")
                time.sleep(pause)
        print(f"idle close: {calls - len(failed)} of {calls} calls answered, one every {pause} s")
        assert not failed, failed
    finally:
        daemon.stop()


def many_attaches_on_one_channel():
    """A client that attaches to many windows on one channel, which grpcio opens one connection for, still has its
    short calls answered."""
    import grpc
    from korvel.v0 import event_pb2_grpc, session_pb2, session_pb2_grpc, common_pb2
    attaches = int(os.environ.get("GRPCIO_ATTACHES", "300"))
    daemon = Daemon()
    try:
        with grpc.insecure_channel(daemon.address) as channel:
            sessions = session_pb2_grpc.SessionServiceStub(channel)
            window = sessions.CreateSession(
                session_pb2.CreateSessionRequest(chat=common_pb2.ChatConfig(argv=["sh", "-c", "echo ready; exec sleep 600"])),
                timeout=30).session.id
            streams, first = [], []
            for _ in range(attaches):
                stream = sessions.AttachSession(session_pb2.AttachSessionRequest(session_id=window), timeout=120)
                streams.append(stream)
            # Each stream has begun once its first chunk has come.
            for stream in streams:
                first.append(next(stream))
            assert len(first) == attaches
            started = time.monotonic()
            handshake(event_pb2_grpc.EventServiceStub(channel), timeout=10)
            listed = sessions.ListSessions(session_pb2.ListSessionsRequest(), timeout=10)
            took = time.monotonic() - started
            assert any(s.id == window for s in listed.sessions)
            print(f"{attaches} attaches on one channel: a Handshake and a ListSessions took {took:.3f} s")
            for stream in streams:
                stream.cancel()
    finally:
        daemon.stop()


CASES = {case.__name__: case for case in (idle_connections_say_goaway, many_attaches_on_one_channel)}

if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as stubs:
        make_stubs(stubs)
        for name in sys.argv[2:] or CASES:
            CASES[name]()
            print(f"ok {name}")
