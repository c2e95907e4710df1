/*
 * The Lua 5.1 binding of libcorvane: require "corvane".
 *
 * Errors: a call made wrongly (an argument of the wrong type, an unknown id
 * or command name, a tree that is not one) raises a Lua error. A call made
 * rightly that the bus cannot carry out (a send that fails, nothing
 * received within the time, a payload that is no configuration) returns
 * nil and a message, as Lua's io library does.
 *
 * Ids and command codes may be given as numbers or as their names in
 * corvane.h ("eModLua", "eGrpSystem", "eGet").
 */
#include <errno.h>
#include <lauxlib.h>
#include <lua.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "corvane.h"
#include "corvane_ext.h"
#include "corvane_wire.h"

typedef struct NamedNumber {
  const char *name;
  int value;
} NamedNumber;

/* The enumerators of IpcModule and IpcCmd, generated from corvane.h. */
#include "corvane_names.inc"

static int moduleId = -1;

static int NameToNumber(lua_State *L, int arg, const NamedNumber *table,
                        size_t count, const char *what) {
  const char *name;
  size_t i;
  if (lua_type(L, arg) == LUA_TNUMBER) {
    lua_Integer n = lua_tointeger(L, arg);
    if (n < 0 || n > 255) return luaL_argerror(L, arg, "not a byte");
    return (int)n;
  }
  name = luaL_checkstring(L, arg);
  for (i = 0; i < count; ++i) {
    if (strcmp(table[i].name, name) == 0) return table[i].value;
  }
  return luaL_argerror(L, arg,
                       lua_pushfstring(L, "unknown %s '%s'", what, name));
}

static int CheckId(lua_State *L, int arg) {
  return NameToNumber(L, arg, kModuleNames,
                      sizeof kModuleNames / sizeof kModuleNames[0],
                      "module or group");
}

static int CheckCmd(lua_State *L, int arg) {
  return NameToNumber(L, arg, kCommandNames,
                      sizeof kCommandNames / sizeof kCommandNames[0],
                      "command");
}

static int Fail(lua_State *L, const char *message) {
  lua_pushnil(L);
  lua_pushstring(L, message);
  return 2;
}

static int Succeed(lua_State *L) {
  lua_pushboolean(L, 1);
  return 1;
}

/* start{ id = ..., groups = { ... }, socket = "...", name = "..." } */
static int LuaStart(lua_State *L) {
  uint8_t groups[255];
  int count = 0;
  int id;
  const char *socketPath;
  const char *name;

  luaL_checktype(L, 1, LUA_TTABLE);
  lua_getfield(L, 1, "id");
  id = CheckId(L, lua_gettop(L));
  if (id == 0 || id >= 128) luaL_argerror(L, 1, "id is no module id");
  lua_getfield(L, 1, "socket");
  socketPath = luaL_optstring(L, lua_gettop(L), "/var/run/rareroz.sock");
  lua_getfield(L, 1, "name");
  name = luaL_optstring(L, lua_gettop(L), "lua");
  lua_getfield(L, 1, "groups");
  luaL_checktype(L, lua_gettop(L), LUA_TTABLE);
  for (count = 0; count < (int)sizeof groups; ++count) {
    int group;
    lua_rawgeti(L, -1, count + 1);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    group = CheckId(L, lua_gettop(L));
    if (group == 0) luaL_argerror(L, 1, "group id 0 ends the group list");
    groups[count] = (uint8_t)group;
    lua_pop(L, 1);
  }
  if (count == 0) luaL_argerror(L, 1, "no groups");

  InitTrace(name);
  SetTraceOpt(TRACE_ERR | TRACE_WARN, TRACE_OUT_STDERR, NULL);
  InitLibParams(id, groups, count, socketPath);
  moduleId = id;
  /* Retries until rareroz accepts; a refused registration ends the
   * process, as it does for every module. */
  ModulePeerStart();
  return Succeed(L);
}

static int LuaStop(lua_State *L) {
  (void)L;
  ModulePeerStop();
  FreeLibParams();
  moduleId = -1;
  return 0;
}

static void CheckStarted(lua_State *L) {
  if (moduleId < 0) luaL_error(L, "corvane: the link is not started");
}

/* send(dst, payload): a raw payload, whose first byte is a command code. */
static int LuaSend(lua_State *L) {
  int dst;
  size_t len;
  const char *payload;
  CheckStarted(L);
  dst = CheckId(L, 1);
  payload = luaL_checklstring(L, 2, &len);
  if (len > INT32_MAX) return luaL_argerror(L, 2, "too long");
  if (MsgSend(payload, dst, (int)len) != 0)
    return Fail(L, "the frame was not written: the link is down");
  return Succeed(L);
}

/* command(dst, cmd, data): a command message. The payload is built here,
 * since sendIpcMsg refuses empty data: a command with no data (CODE 00 00
 * 00) is a valid message, and answering one must not fail. */
static int LuaCommand(lua_State *L) {
  int dst, cmd;
  size_t len;
  const char *data;
  luaL_Buffer b;
  const char *payload;
  size_t payloadLen;
  CheckStarted(L);
  dst = CheckId(L, 1);
  cmd = CheckCmd(L, 2);
  data = luaL_checklstring(L, 3, &len);
  if (len > 0xFFFF) return luaL_argerror(L, 3, "holds at most 65535 bytes");
  luaL_buffinit(L, &b);
  luaL_addchar(&b, (char)cmd);
  luaL_addchar(&b, (char)(len >> 8));
  luaL_addchar(&b, (char)(len & 0xFF));
  luaL_addlstring(&b, data, len);
  luaL_addchar(&b, '\0');
  luaL_pushresult(&b);
  payload = lua_tolstring(L, -1, &payloadLen);
  if (MsgSend(payload, dst, (int)payloadLen) != 0)
    return Fail(L, "the command message was not written: the link is down");
  return Succeed(L);
}

static int32_t CheckMs(lua_State *L, int arg, lua_Integer fallback) {
  lua_Integer ms = luaL_optinteger(L, arg, fallback);
  if ((long long)ms > INT32_MAX) ms = INT32_MAX;
  if (ms < 0) ms = 0;
  return (int32_t)ms;
}

/* Pushes src, dst, cmd, seq, payload of a message block and frees it. */
static int PushMessage(lua_State *L, const uint8_t *msg) {
  uint32_t len = corvane_get_be32(msg + CORVANE_WIRE_MSG_LEN);
  lua_pushinteger(L, msg[CORVANE_WIRE_SRC]);
  lua_pushinteger(L, msg[CORVANE_WIRE_DST]);
  if (len > 0)
    lua_pushinteger(L, msg[CORVANE_WIRE_HEADER_SIZE]);
  else
    lua_pushnil(L);
  lua_pushnumber(L, (lua_Number)corvane_get_be32(msg + CORVANE_WIRE_SEQ));
  lua_pushlstring(L, (const char *)msg + CORVANE_WIRE_HEADER_SIZE, len);
  free((void *)msg);
  return 5;
}

/* recv(ms) -> src, dst, cmd, seq, payload; or nil, "timeout" / "link down" */
static int LuaRecv(lua_State *L) {
  int32_t ms;
  const uint8_t *msg;
  CheckStarted(L);
  ms = CheckMs(L, 1, 0);
  msg = corvane_get_msg_ms(ms);
  if (msg == NULL) return Fail(L, corvane_link_up() ? "timeout" : "link down");
  return PushMessage(L, msg);
}

/* call(dst, cmd, data, ms) -> the answer as recv gives a message; or nil and
 * "timeout", "link down", "module absent" (rareroz's answer),
 * "refused by rareroz", "out of memory". */
static int LuaCall(lua_State *L) {
  int dst, cmd;
  size_t len;
  const char *data;
  int32_t ms;
  const uint8_t *answer;
  CheckStarted(L);
  dst = CheckId(L, 1);
  if (dst == 0 || dst >= 128 || dst == moduleId)
    return luaL_argerror(L, 1, "not another module's id");
  cmd = CheckCmd(L, 2);
  data = luaL_optlstring(L, 3, "", &len);
  if (len > 0xFFFF) return luaL_argerror(L, 3, "holds at most 65535 bytes");
  ms = CheckMs(L, 4, 3000);
  answer = corvane_call(dst, cmd, data, (int)len, ms);
  if (answer != NULL) return PushMessage(L, answer);
  switch (errno) {
    case ETIMEDOUT:
      return Fail(L, "timeout");
    case EHOSTUNREACH:
      return Fail(L, "module absent");
    case EPROTO:
      return Fail(L, "refused by rareroz");
    case ENOMEM:
      return Fail(L, "out of memory");
    default:
      return Fail(L, "link down");
  }
}

/* command_data(payload) -> the data of a command message */
static int LuaCommandData(lua_State *L) {
  size_t len;
  const uint8_t *p = (const uint8_t *)luaL_checklstring(L, 1, &len);
  size_t dataLen;
  if (len < 4) return Fail(L, "not a command message: too short");
  dataLen = (size_t)p[1] << 8 | p[2];
  if (dataLen + 4 != len || p[len - 1] != 0)
    return Fail(L, "not a command message: its length does not match");
  lua_pushlstring(L, (const char *)p + 3, dataLen);
  return 1;
}

/* Sets t[name] = the value on top of the stack, unless t already has the
 * name; pops the value. */
static void SetFieldOnce(lua_State *L, int t, const char *name) {
  lua_getfield(L, t, name);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_setfield(L, t, name);
  } else {
    lua_pop(L, 2);
  }
}

/* decode(payload) -> tree. A tree lists its node names in the payload's
 * order in its array part and maps each name to a node; a node lists its
 * parameter names in order and maps each to its value. The parsed object
 * holds them in the reverse order, so they are walked from the payload's
 * end: of two with the same name, the later one in the payload counts, as
 * it does for findConfig. */
static int LuaDecode(lua_State *L) {
  size_t len;
  const char *payload = luaL_checklstring(L, 1, &len);
  config_object_t obj;
  config_node_t *node;
  int nodeIndex = 0;
  int tree;
  if (len > INT32_MAX) return luaL_argerror(L, 1, "too long");
  create_config_object(&obj);
  if (obj.parseConfig(&obj, payload, (int)len) != 0) {
    obj.clearConfig(&obj);
    return Fail(L, "not a configuration payload");
  }
  for (node = obj.nodes; node != NULL; node = node->next) ++nodeIndex;
  lua_newtable(L);
  tree = lua_gettop(L);
  for (node = obj.nodes; node != NULL; node = node->next) {
    config_param_t *param;
    int paramIndex = 0;
    int entry;
    lua_pushstring(L, node->name);
    lua_rawseti(L, tree, nodeIndex--);
    for (param = node->params; param != NULL; param = param->next) ++paramIndex;
    lua_newtable(L);
    entry = lua_gettop(L);
    for (param = node->params; param != NULL; param = param->next) {
      lua_pushstring(L, param->name);
      lua_rawseti(L, entry, paramIndex--);
      lua_pushstring(L, param->value);
      SetFieldOnce(L, entry, param->name);
    }
    SetFieldOnce(L, tree, node->name);
  }
  obj.clearConfig(&obj);
  return 1;
}

/* The names of a table in order: its array part first, then its other
 * string keys in byte order. Pushes an array of them. */
static int CompareStrings(const void *a, const void *b) {
  return strcmp(*(const char *const *)a, *(const char *const *)b);
}

static void PushOrderedNames(lua_State *L, int table, const char *what) {
  int count = 0;
  int listed;
  size_t extra = 0, i;
  const char **rest;
  lua_newtable(L); /* the result */
  /* The listed names, and a set of them. */
  lua_newtable(L);
  for (listed = 1;; ++listed) {
    lua_rawgeti(L, table, listed);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    if (lua_type(L, -1) != LUA_TSTRING)
      luaL_error(L, "%s: entry %d of the order is not a name", what, listed);
    lua_pushvalue(L, -1);
    lua_rawseti(L, -4, ++count);
    lua_pushboolean(L, 1);
    lua_rawset(L, -3);
  }
  /* The other string keys. */
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    lua_pop(L, 1);
    if (lua_type(L, -1) == LUA_TSTRING) {
      lua_pushvalue(L, -1);
      lua_rawget(L, -3);
      if (lua_isnil(L, -1)) ++extra;
      lua_pop(L, 1);
    } else if (lua_type(L, -1) != LUA_TNUMBER) {
      luaL_error(L, "%s: a key is neither a name nor an index", what);
    }
  }
  rest = (const char **)lua_newuserdata(L, (extra ? extra : 1) * sizeof *rest);
  i = 0;
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    lua_pop(L, 1);
    if (lua_type(L, -1) == LUA_TSTRING) {
      lua_pushvalue(L, -1);
      lua_rawget(L, -4);
      /* The key stays referenced by the table, so its text stays valid. */
      if (lua_isnil(L, -1) && i < extra) rest[i++] = lua_tostring(L, -2);
      lua_pop(L, 1);
    }
  }
  qsort(rest, i, sizeof *rest, CompareStrings);
  for (extra = 0; extra < i; ++extra) {
    lua_pushstring(L, rest[extra]);
    lua_rawseti(L, -4, ++count);
  }
  lua_pop(L, 2); /* the userdata and the set */
}

/* Walks the tree at index 3 in order, with its node order at index 4. In
 * the checking pass (obj NULL) it raises the errors of a malformed tree; in
 * the building pass nothing can be malformed any more, so no error leaves
 * obj's copies behind. 0, or -1 when the object could not take a copy. */
static int WalkTree(lua_State *L, config_object_t *obj) {
  size_t n, nodeCount = lua_objlen(L, 4);
  for (n = 1; n <= nodeCount; ++n) {
    const char *nodeName;
    size_t p, paramCount;
    lua_rawgeti(L, 4, (int)n); /* 5: the node's name */
    nodeName = lua_tostring(L, 5);
    lua_pushvalue(L, 5);
    lua_rawget(L, 3); /* 6: the node */
    if (lua_type(L, 6) != LUA_TTABLE)
      luaL_error(L, "tree: node '%s' is not a table", nodeName);
    if (obj != NULL && obj->addConfig(obj, nodeName, NULL, NULL) != 0)
      return -1;
    PushOrderedNames(L, 6, nodeName); /* 7: the parameters' order */
    paramCount = lua_objlen(L, 7);
    for (p = 1; p <= paramCount; ++p) {
      const char *paramName;
      const char *value;
      lua_rawgeti(L, 7, (int)p); /* 8: the parameter's name */
      paramName = lua_tostring(L, 8);
      lua_pushvalue(L, 8);
      lua_rawget(L, 6); /* 9: its value */
      if (lua_type(L, 9) != LUA_TSTRING && lua_type(L, 9) != LUA_TNUMBER)
        luaL_error(L, "tree: %s.%s is neither a string nor a number", nodeName,
                   paramName);
      value = lua_tostring(L, 9);
      if (obj != NULL && obj->addConfig(obj, nodeName, paramName, value) != 0)
        return -1;
      lua_pop(L, 2);
    }
    lua_pop(L, 3);
  }
  return 0;
}

/* send_config(dst, cmd, tree) */
static int LuaSendConfig(lua_State *L) {
  int dst, cmd, failed;
  config_object_t obj;
  CheckStarted(L);
  dst = CheckId(L, 1);
  cmd = CheckCmd(L, 2);
  luaL_checktype(L, 3, LUA_TTABLE);
  lua_settop(L, 3);
  PushOrderedNames(L, 3, "tree"); /* 4 */
  WalkTree(L, NULL);
  create_config_object(&obj);
  obj.initConfig(&obj, dst, cmd);
  if (WalkTree(L, &obj) != 0) {
    obj.clearConfig(&obj);
    return Fail(L, "the tree could not be built: out of memory");
  }
  failed = obj.sendConfig(&obj) != 0;
  obj.clearConfig(&obj);
  if (failed) return Fail(L, "the configuration was not sent");
  return Succeed(L);
}

static int LuaModuleName(lua_State *L) {
  lua_pushstring(L, getStringIpcModule(CheckId(L, 1)));
  return 1;
}

static int LuaCmdName(lua_State *L) {
  lua_pushstring(L, getStringIpcCmd(CheckCmd(L, 1)));
  return 1;
}

static int LuaEventFd(lua_State *L) {
  int fd = corvane_event_fd();
  if (fd < 0) return Fail(L, "the event descriptor could not be created");
  lua_pushinteger(L, fd);
  return 1;
}

static int LuaEventClear(lua_State *L) {
  (void)L;
  corvane_event_clear();
  return 0;
}

static int LuaLinkUp(lua_State *L) {
  lua_pushboolean(L, corvane_link_up());
  return 1;
}

static const luaL_Reg kFunctions[] = {
    {"start", LuaStart},
    {"stop", LuaStop},
    {"send", LuaSend},
    {"command", LuaCommand},
    {"recv", LuaRecv},
    {"call", LuaCall},
    {"command_data", LuaCommandData},
    {"decode", LuaDecode},
    {"send_config", LuaSendConfig},
    {"module_name", LuaModuleName},
    {"cmd_name", LuaCmdName},
    {"event_fd", LuaEventFd},
    {"event_clear", LuaEventClear},
    {"link_up", LuaLinkUp},
    {NULL, NULL},
};

static void SetNames(lua_State *L, const char *field, const NamedNumber *table,
                     size_t count) {
  size_t i;
  lua_newtable(L);
  for (i = 0; i < count; ++i) {
    lua_pushinteger(L, table[i].value);
    lua_setfield(L, -2, table[i].name);
  }
  lua_setfield(L, -2, field);
}

/* The one name the module exports: what require "corvane" calls. */
__attribute__((visibility("default"))) int luaopen_corvane(lua_State *L);

int luaopen_corvane(lua_State *L) {
  luaL_register(L, "corvane", kFunctions);
  SetNames(L, "mod", kModuleNames,
           sizeof kModuleNames / sizeof kModuleNames[0]);
  SetNames(L, "cmd", kCommandNames,
           sizeof kCommandNames / sizeof kCommandNames[0]);
  return 1;
}
