// Host functions of the environment store: __env_get, __env_set, __env_get_all. None of them
// raises a Lua error; argument problems give nil or false.
#include "luajit/state.h"
#include "runner/lualibs/env.h"

namespace lualibs {

namespace {

// A number is accepted as a key beside a string because the callers read it as text, so the keys 5
// and "5" name the same variable.
bool isKey(luajit::State& L, int i) {
  luajit::LuaType t = L.GetType(i);
  return t == luajit::LuaType::String || t == luajit::LuaType::Number;
}

int envGet(luajit::State& L) {
  std::shared_ptr<EnvManager> env = GetEnv();
  if (L.GetTop() != 1 || !isKey(L, 1) || !env) {
    L.PushNil();
    return 1;
  }
  std::optional<HostValue> v = env->Get(L.ToStringView(1));
  // An unset key and a value that cannot be pushed both end as nil, so a script cannot tell them
  // apart.
  if (!v || L.PushValue(*v)) L.PushNil();
  return 1;
}

int envSet(luajit::State& L) {
  std::shared_ptr<EnvManager> env = GetEnv();
  if (L.GetTop() != 2 || !isKey(L, 1) || !env) {
    L.PushBoolean(false);
    return 1;
  }
  HostValue value;
  // Only these three kinds are stored. A nil or a table takes the default branch and gives false,
  // so a script cannot remove a variable by setting it to nil.
  switch (L.GetType(2)) {
    case luajit::LuaType::Boolean: value = L.ToBoolean(2); break;
    case luajit::LuaType::Number: value = L.ToNumber(2); break;
    case luajit::LuaType::String: value = L.ToString(2); break;
    default: L.PushBoolean(false); return 1;
  }
  env->Set(L.ToString(1), std::move(value));
  L.PushBoolean(true);
  return 1;
}

int envGetAll(luajit::State& L) {
  std::shared_ptr<EnvManager> env = GetEnv();
  // Without a store the script gets an empty table.
  HostValue all = env ? HostValue(env->GetAll()) : HostValue(Map{});
  if (L.PushValue(all)) L.PushNil();
  return 1;
}

}  // namespace

Error RegisterEnvFunctions(luajit::State& L) {
  if (Error err = L.RegisterHostFunction("__env_get", envGet)) return err;
  if (Error err = L.RegisterHostFunction("__env_set", envSet)) return err;
  return L.RegisterHostFunction("__env_get_all", envGetAll);
}

}  // namespace lualibs
