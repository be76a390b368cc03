"""A loopback TCP proxy that holds every chunk and every connection end.

    python3 bench/delay_tcp_proxy.py PORT_FILE UPSTREAM_PORT DELAY_MS

Stands in for a distant syslog receiver: each client connection gets one
connection to 127.0.0.1:UPSTREAM_PORT, made only after DELAY_MS (the far
side's answer to the handshake takes that long to come back). Whatever one
side sends reaches the other DELAY_MS later, in order, and so does the end
of its stream. Writes the port it listens on to PORT_FILE.
"""
import asyncio
import os
import sys

port_file, upstream_port, delay = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) / 1000


async def pipe(reader, writer):
    """Copies `reader` to `writer`, each chunk and the end DELAY later."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    sender = asyncio.create_task(deliver())
    try:
        while True:
            data = await reader.read(1 << 16)
            await queue.put((loop.time() + delay, data or None))
            if not data:
                break
    except ConnectionError:
        await queue.put((loop.time() + delay, None))
    try:
        await sender
    except ConnectionError:
        pass


async def handle(client_reader, client_writer):
    await asyncio.sleep(delay)
    try:
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pipe(client_reader, up_writer), pipe(up_reader, client_writer))
    for w in (client_writer, up_writer):
        w.close()


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=1024)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    os.replace(port_file + ".tmp", port_file)
    async with server:
        await server.serve_forever()


asyncio.run(main())
