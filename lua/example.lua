-- example.lua - a module written in Lua, on the binding require "corvane".
--
-- It registers as the lua module (eModLua, group eGrpSystem) and answers as
-- examples/loop.c does:
--   eGet, a command message    -> eResponse with the same data;
--   eSet, a configuration tree -> eResponse with the same tree and one more
--                                 node, "status", whose parameter "applied"
--                                 counts the parameters received.
-- eStopModule, or a failed link, ends it.
--
-- Usage: lua5.1 example.lua [SOCKET]   (default /var/run/rareroz.sock)
local corvane = require "corvane"

-- Connects (retrying while rareroz is away) and registers.
corvane.start { id = "eModLua", groups = { "eGrpSystem" },
                socket = arg[1] or "/var/run/rareroz.sock", name = "example" }
print("example: ready")
io.stdout:flush()

while true do
  -- nil, "timeout" when nothing came within a second; nil, "link down"
  -- once the link has failed.
  local src, dst, cmd, seq, payload = corvane.recv(1000)
  if src == nil and dst == "link down" then break end
  if cmd == corvane.cmd.eGet then
    local data = corvane.command_data(payload)
    if data then corvane.command(src, "eResponse", data) end
  elseif cmd == corvane.cmd.eSet then
    local tree = corvane.decode(payload)
    if tree then
      local applied = 0
      for _, node in ipairs(tree) do applied = applied + #tree[node] end
      tree[#tree + 1] = "status"
      tree.status = { applied = applied }
      corvane.send_config(src, "eResponse", tree)
    end
  elseif cmd == corvane.cmd.eStopModule then
    break
  elseif src ~= nil then
    io.stderr:write("example: ", corvane.cmd_name(cmd or 0), " from ",
                    corvane.module_name(src), " left alone\n")
  end
end
corvane.stop()
print("example: stopped")
