"""asyncio_echo.py HOST PORT: a UDP echo server on asyncio, the benchmark's
Python peer, written as a Python programmer would: one datagram endpoint
whose protocol sends each datagram back to its sender as it came."""

import asyncio
import sys


class Echo(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.transport.sendto(data, addr)


async def serve(host, port):
    loop = asyncio.get_running_loop()
    await loop.create_datagram_endpoint(Echo, local_addr=(host, port))
    await asyncio.Event().wait()  # until the harness ends it


if __name__ == "__main__":
    asyncio.run(serve(sys.argv[1], int(sys.argv[2])))
