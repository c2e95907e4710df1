-- The binding without a partner: names, argument errors, command data,
-- configuration payloads, the event descriptor and the link's state, and a
-- start against the router given as the first argument.
-- Usage: lua5.1 binding.lua SOCKET
local corvane = require "corvane"
local socket = assert(arg[1], "usage: binding.lua SOCKET")

local failures = 0
local function check(ok, what)
  if not ok then
    failures = failures + 1
    io.stderr:write("FAILED: ", what, "\n")
  end
end

-- A call that must raise, with a message containing `needle`.
local function raises(needle, f, ...)
  local ok, err = pcall(f, ...)
  check(not ok and tostring(err):find(needle, 1, true) ~= nil,
        "expected an error with '" .. needle .. "', got " .. tostring(err))
end

-- Names: the tables, and ids given as numbers or names.
check(corvane.mod.eModLua == 12, "eModLua is 12")
check(corvane.mod.eGrpAllModules == 254, "eGrpAllModules is 254")
check(corvane.cmd.eGet == 1 and corvane.cmd.eCheckSync == 125, "command codes")
check(corvane.module_name(12) == corvane.module_name("eModLua"), "id by name")
check(corvane.cmd_name(7) == corvane.cmd_name("eIpcErr"), "code by name")
check(corvane.module_name(255) ~= nil, "255 is a byte")
raises("not a byte", corvane.module_name, 256)
raises("not a byte", corvane.module_name, -1)
raises("unknown module or group 'eModNope'", corvane.module_name, "eModNope")
raises("unknown command 'eNope'", corvane.cmd_name, "eNope")

-- Nothing goes out before a start.
raises("the link is not started", corvane.send, "eModWeb", "\1")
raises("the link is not started", corvane.recv, 0)
check(corvane.link_up() == false, "no link before the start")

-- Command data: the exact length is taken, one byte more or less is not.
local ping = "\3\0\4ping\0"
check(corvane.command_data(ping) == "ping", "command data")
for _, bad in ipairs({ "\3\0\4ping", "\3\0\4ping\0\0", "\3\0\5ping\0",
                       "\3\0\4ping\1", "\3\0\0" }) do
  local data, err = corvane.command_data(bad)
  check(data == nil and type(err) == "string", "bad command message refused")
end

-- Configuration payloads: a whole one, in its order; one naming a
-- parameter twice, where the later one counts; and the first without its
-- closing byte.
local payload = "\2" .. "\0\3lan" .. "\0\2" .. "\0\2ip" .. "\0\0071.2.3.4" ..
                "\0\4mask" .. "\0\0" .. "\0\3wan" .. "\0\0" .. "\0"
local tree = corvane.decode(payload)
check(tree ~= nil, "payload decodes")
if tree then
  check(tree[1] == "lan" and tree[2] == "wan" and tree[3] == nil, "node order")
  check(tree.lan[1] == "ip" and tree.lan[2] == "mask", "parameter order")
  check(tree.lan.ip == "1.2.3.4" and tree.lan.mask == "", "values")
  check(next(tree.wan) == nil, "a node without parameters")
end
local twice = corvane.decode("\2" .. "\0\1n" .. "\0\2" .. "\0\1p" .. "\0\1a" ..
                              "\0\1p" .. "\0\1b" .. "\0")
check(twice and twice.n.p == "b" and twice.n[1] == "p" and twice.n[2] == "p",
      "the later of two parameters counts")
local none, err = corvane.decode(payload:sub(1, -2))
check(none == nil and type(err) == "string", "a cut payload is refused")

-- The event descriptor: one number for the whole process.
local fd = corvane.event_fd()
check(type(fd) == "number" and fd >= 0, "event descriptor")
check(corvane.event_fd() == fd, "the same descriptor again")

-- A start, then arguments that only a started link looks at.
raises("no groups", corvane.start, { id = "eModLua", groups = {}, socket = socket })
raises("id is no module id", corvane.start,
       { id = "eGrpSystem", groups = { "eGrpSystem" }, socket = socket })
check(corvane.start { id = "eModLua", groups = { "eGrpSystem" },
                      socket = socket, name = "binding" }, "start")
check(corvane.link_up() == true, "the link is up")
check(corvane.event_fd() == fd, "the same descriptor after the start")
local msg, why = corvane.recv(0)
check(msg == nil and why == "timeout", "nothing queued: " .. tostring(why))
check(corvane.command("eModWeb", "eGet", ""), "a command without data goes out")
raises("holds at most 65535 bytes", corvane.command, "eModWeb", "eGet",
       string.rep("x", 65536))
check(corvane.command("eModWeb", "eGet", string.rep("x", 65535)),
      "the largest command data goes out")
raises("is not a table", corvane.send_config, "eModWeb", "eSet", { "lan" })
raises("neither a string nor a number", corvane.send_config, "eModWeb", "eSet",
       { lan = { ip = true } })
raises("neither a name nor an index", corvane.send_config, "eModWeb", "eSet",
       { lan = { [true] = "x" } })
corvane.stop()
check(corvane.link_up() == false, "the link is down after the stop")

if failures > 0 then os.exit(1) end
print("binding: all checks passed")
