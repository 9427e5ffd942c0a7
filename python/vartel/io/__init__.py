"""The trace file formats: reading and writing frames, with no command-line
concerns (the `vartel` command's sub-commands use these).

    candump      the can-utils text forms: candump -L logs, candump's text
    formats      format names and file suffixes, TraceError
    fit          what each format holds: a frame fitted to it, the changes counted
    pcapng       pcapng with the SocketCAN link type (Wireshark, tshark)
    foreign      what the readers of other tools' formats share
    trc, asc, blf  our readers of PEAK's TRC, Vector's ASC and BLF
    python_can   python-can's formats (optional): its writers, CSV and SQLite read
    own_readers  the reader of each of those formats, by name
    sqlite_writer  SQLite output in python-can's table, through sqlite3
    traces       any of these by name or suffix: read_trace, TraceWriter, convert
    log_reader   a candump log for the tools, with the native fast path
    log_writer   the candump log of a live recording, exact after a write error

Each module imports only the ones listed above it (and vartel.wire).
"""
