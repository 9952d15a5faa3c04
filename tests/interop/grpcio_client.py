"""The built daemon driven by grpcio, Debian's gRPC library for Python, with stubs that protoc makes at the start.

Each case is a function below, run in a daemon of its own; the program fails unless every case passes.
Usage: grpcio_client.py <proto dir> [case...]
"""
import os
import re
import shutil
import signal
import socket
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

    def __init__(self, env=(), descriptors=None):
        self.home = os.path.realpath(tempfile.mkdtemp(prefix="orvane-test-"))
        os.mkdir(f"{self.home}/bin")
        with open(f"{self.home}/bin/login", "w") as login:
            login.write('#!/bin/sh\nshift; exec /bin/sh -c "$1"\n')
        os.chmod(f"{self.home}/bin/login", 0o700)
        environment = {"HOME": self.home, "PATH": f"{self.home}/bin:/usr/bin:/bin", "SHELL": f"{self.home}/bin/login",
                       "ORVANE_CACHE_PROXY": "off", **dict(entry.split("=", 1) for entry in env)}
        command = [f"{os.environ['ORVANE_BUILD_DIR']}/bin/orvaned", "serve", "--foreground", "--listen", "127.0.0.1:0"]
        if descriptors:
            command = ["/bin/sh", "-c", f'ulimit -n {descriptors} && exec "$0" "$@"', *command]
        self.process = subprocess.Popen(
            command, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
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


def new_window(sessions, script):
    """A window that runs `script`, by its id."""
    from korvel.v0 import common_pb2, session_pb2
    return sessions.CreateSession(
        session_pb2.CreateSessionRequest(chat=common_pb2.ChatConfig(argv=["sh", "-c", script])), timeout=30).session.id


def http1_post(address, path, content_type, body):
    """The bytes of a POST over HTTP/1.1, as a client that speaks no gRPC sends it."""
    return (f"POST {path} HTTP/1.1\r\nHost: {address}\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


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


def large_calls_cross_the_idle_close():
    """grpcio reads nothing while it has no call under way, so a call that it makes a few seconds after the last one
    goes out before it reads the notice of an idle close that came meanwhile. The daemon names the last stream that it
    serves only once the client has answered the PING behind that notice, so the call is served: one this large grpcio
    could not send again."""
    import grpc
    from korvel.v0 import session_pb2, session_pb2_grpc
    daemon = Daemon(env=["ORVANE_API_IDLE_TIMEOUT=1s"])
    try:
        calls = int(os.environ.get("GRPCIO_LARGE_CALLS", "6"))
        pause = float(os.environ.get("GRPCIO_LARGE_PAUSE", "3"))
        options = [("grpc.max_send_message_length", 64 << 20), ("grpc.max_receive_message_length", 64 << 20)]
        with grpc.insecure_channel(daemon.address, options=options) as channel:
            sessions = session_pb2_grpc.SessionServiceStub(channel)
            window = new_window(sessions, "exec sleep 600")
            paste = session_pb2.StageFilesRequest(
                session_id=window, files=[session_pb2.StagedFile(name="paste", data=b"p" * (30 << 20))])
            failed = []
            for call in range(calls):
                time.sleep(pause)
                try:
                    sessions.StageFiles(paste, timeout=60)
                except grpc.RpcError as error:
                    failed.append(f"call {call}: {error.code()} {error.details()}")
        print(f"idle close: {calls - len(failed)} of {calls} pastes of 30 MiB staged, one every {pause} s")
        assert not failed, failed
    finally:
        daemon.stop()


def many_attaches_on_one_channel():
    """A client that attaches to many windows on one channel, which grpcio opens one connection for, still has its
    short calls answered."""
    import grpc
    from korvel.v0 import event_pb2_grpc, session_pb2, session_pb2_grpc
    attaches = int(os.environ.get("GRPCIO_ATTACHES", "300"))
    daemon = Daemon()
    try:
        with grpc.insecure_channel(daemon.address) as channel:
            sessions = session_pb2_grpc.SessionServiceStub(channel)
            window = new_window(sessions, "echo ready; exec sleep 600")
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


def tcp_sockets(port):
    """This process's TCP connections to `port`: each socket's inode, with its state and how many bytes wait unread."""
    own = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except FileNotFoundError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            own.add(int(target[len("socket:["):-1]))
    found = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):  # grpcio's sockets are of IPv6, mapping IPv4's addresses
        with open(table) as lines:
            for line in list(lines)[1:]:
                fields = line.split()
                remote_port, inode = int(fields[2].split(":")[1], 16), int(fields[9])
                if remote_port == port and inode in own:
                    found[inode] = (int(fields[3], 16), int(fields[4].split(":")[1], 16))
    return found


def idle_channel_asked_to_make_room():
    """The daemon's connections are all taken (long calls, and newcomers that keep coming), so the idle connection of a
    channel is asked to make room. grpcio reads nothing while it has no call under way, but for a look now and then: its
    next call goes into that connection, and StageFiles of three files of 30 MiB with gzip is too large for grpcio to keep for a retry. Each such
    call is still served, as it would be on a connection of its own: two staged, the third too large."""
    import grpc
    from korvel.v0 import event_pb2_grpc, session_pb2, session_pb2_grpc
    calls = int(os.environ.get("GRPCIO_ROOM_CALLS", "4"))
    # As a client between two calls; longer than the daemon would take to name the streams that it serves.
    pause = float(os.environ.get("GRPCIO_ROOM_PAUSE", "2"))
    daemon = Daemon(descriptors=256)  # room for 21 connections, 15 long calls
    host, port = daemon.address.rsplit(":", 1)
    done, flooding, held, newcomers, subscriptions, answered = (
        threading.Event(), threading.Event(), [], set(), set(), [0])
    # Newcomers that have begun and not yet ended, which the flood's end waits for.
    coming, under_way = threading.Condition(), [0]

    def newcomer():
        while not done.is_set():
            if not flooding.wait(0.05):
                continue
            with coming:
                if not flooding.is_set():
                    continue
                under_way[0] += 1
            try:
                connect_once()
            finally:
                with coming:
                    under_way[0] -= 1
                    coming.notify_all()

    def connect_once():
        inode = None
        try:
            with socket.create_connection((host, int(port)), timeout=30) as call:
                inode = os.fstat(call.fileno()).st_ino
                newcomers.add(inode)
                call.sendall(http1_post(daemon.address, "/korvel.v0.EventService/Handshake", "application/json",
                                        b'{"clientProtocol": 1}'))
                answer = b""
                while b"}" not in answer and (chunk := call.recv(4096)):
                    answer += chunk
                answered[0] += answer.startswith(b"HTTP/1.1 200")
        except OSError:
            pass  # what the case checks is the channel's calls
        newcomers.discard(inode)

    def channel_sockets():
        return {inode: state for inode, state in tcp_sockets(int(port)).items()
                if inode not in subscriptions and inode not in newcomers}

    threads = [threading.Thread(target=newcomer, daemon=True) for _ in range(4)]
    try:
        with grpc.insecure_channel(daemon.address) as channel:
            sessions = session_pb2_grpc.SessionServiceStub(channel)
            window = new_window(sessions, "exec sleep 600")
            for _ in range(15):
                held.append(socket.create_connection((host, int(port)), timeout=30))
                subscriptions.add(os.fstat(held[-1].fileno()).st_ino)
                held[-1].sendall(http1_post(daemon.address, "/korvel.v0.EventService/Subscribe",
                                            "application/connect+json", b"\0\0\0\0\2{}"))
                assert held[-1].recv(64).startswith(b"HTTP/1.1 200"), "a subscription was refused"
            for thread in threads:
                thread.start()
            data = b"staged " * (30 * 1024 * 1024 // 7)
            request = session_pb2.StageFilesRequest(
                session_id=window, files=[session_pb2.StagedFile(name=f"f{i}", data=data) for i in range(3)])
            failed, told = [], 0
            for call in range(calls):
                # A connection for the channel, in use: the newcomers come once grpcio has stopped reading it. Those
                # still under way are done first, since one that finds no room would ask a new connection that grpcio
                # opens meanwhile to make room before its first call has come, on a machine too loaded for grpcio to
                # send it within the grace of a newcomer.
                with coming:
                    flooding.clear()
                    assert coming.wait_for(lambda: under_way[0] == 0, timeout=60), "the newcomers never ended"
                handshake(event_pb2_grpc.EventServiceStub(channel))
                time.sleep(0.2)
                flooding.set()
                # Until the daemon has sent each connection of the channel what waits unread there, as it closes it,
                # or has closed it.
                deadline = time.monotonic() + 60
                while not all(unread > 0 or state != 1 for state, unread in channel_sockets().values()):
                    assert time.monotonic() < deadline, "the channel's connection was never asked to make room"
                    time.sleep(0.01)
                told += bool(channel_sockets())
                time.sleep(pause)
                try:
                    staged = sessions.StageFiles(request, timeout=120, compression=grpc.Compression.Gzip)
                    assert (len(staged.paths), len(staged.skipped)) == (2, 1), staged
                except grpc.RpcError as error:
                    failed.append(f"call {call}: {error.code()} {error.details()}")
        print(f"asked to make room: {calls - len(failed)} of {calls} uploads served, {told} of them into a "
              f"connection told to close, {answered[0]} newcomers answered meanwhile")
        assert not failed, failed
        assert told > 0 and answered[0] > 0, "no call went into a connection asked to make room"
    finally:
        done.set()
        for thread in threads:
            thread.join()
        for held_socket in held:
            held_socket.close()
        daemon.stop()


CASES = {case.__name__: case for case in (idle_connections_say_goaway, large_calls_cross_the_idle_close,
                                          many_attaches_on_one_channel, idle_channel_asked_to_make_room)}

if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as stubs:
        make_stubs(stubs)
        for name in sys.argv[2:] or CASES:
            CASES[name]()
            print(f"ok {name}")
