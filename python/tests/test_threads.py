"""Threads call the library in parallel: ctypes lets go of the interpreter
lock for each call."""

from __future__ import annotations

import socket
import threading

import pytest

import vrlkesh

THREADS = 32
STATUSES = [3, 4, 7, 8]
PLANT_32 = {"station_range": [{"count": THREADS, "name": "FCS{domain:02}{number:02}", "first_ip": "127.0.1.1"}]}


def read_request(conn: socket.socket) -> bytes:
    """One management request: the 92-byte header, then its parameter, whose
    length the header holds at byte 84."""
    conn.settimeout(20)

    def exactly(n: int) -> bytes:
        got = b""
        while len(got) < n:
            chunk = conn.recv(n - len(got))
            assert chunk, f"the client closed after {len(got)} of {n} bytes"
            got += chunk
        return got

    header = exactly(92)
    return header + exactly(int.from_bytes(header[84:88], "little"))


@pytest.mark.keshsim(plant=PLANT_32)
def test_32_threads_poll_32_stations(keshsim):
    stations = list(keshsim.stations.values())
    assert len(stations) == THREADS and len({s.ip for s in stations}) == THREADS
    barrier = threading.Barrier(THREADS)
    results: dict[int, list[int]] = {}
    failures: list[BaseException] = []

    def poll(i: int) -> None:
        try:
            station = stations[i]
            station.set_status(STATUSES[i % 4])  # neighbours differ
            barrier.wait(timeout=30)
            results[i] = [station.status() for _ in range(50)]
            if i % 2:
                station.stop()  # the bus too, at the same time
                station.start()
        except BaseException as e:  # reported below, with the thread's number
            failures.append(e)

    threads = [threading.Thread(target=poll, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert failures == []
    assert results == {i: [STATUSES[i % 4]] * 50 for i in range(THREADS)}


def test_32_calls_are_inside_the_library_at_once(keshsim):
    # A listener that accepts and never answers: each status call waits in
    # the library for its answer. The main thread can accept all 32
    # connections only when no waiting call holds the interpreter lock.
    ip = f"127.{keshsim.block}.9.1"
    with socket.socket() as listener:
        listener.bind((ip, 20184))
        listener.listen(THREADS)
        listener.settimeout(20)
        errors: list[vrlkesh.KeshError] = []

        def call() -> None:
            try:
                vrlkesh.Station("PJT", "SILENT", ip).status()
            except vrlkesh.KeshError as e:
                errors.append(e)

        threads = [threading.Thread(target=call) for _ in range(THREADS)]
        for t in threads:
            t.start()
        accepted = [listener.accept()[0] for _ in range(THREADS)]
        assert not errors and all(t.is_alive() for t in threads)
        for c in accepted:
            # Each request whole, then an orderly close (input left unread
            # would make it a reset): the waiting calls end with a broken
            # channel.
            read_request(c)
            c.close()
        for t in threads:
            t.join(timeout=30)
    assert len(errors) == THREADS
    assert {e.name for e in errors} == {"VRLERR_KESHCTRL_SOCKET"}
