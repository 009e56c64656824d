"""Calls every public function, class and method of the package with a table of ill-typed and
out-of-range arguments (driving coroutines and async generators to the end, two seconds
at most each). Any outcome but a crash or a hang is fine: this runs in a subprocess of
tests/test_bad_input.py, which fails if the interpreter dies."""
import asyncio, inspect, json, sys, warnings
warnings.simplefilter("ignore")
import quenlo
import quenlo.infrastructure.rerankers.noop_reranker
mods = [m for n, m in sorted(sys.modules.items()) if n.startswith("quenlo")]
BAD = [(), (None,), (1,), ("x",), (float("nan"),), ([],), ({},), (object(),), (None, None), (1, 2, 3, 4, 5, 6, 7),
       ([[1.0, "a"]],), ([float("inf")],), (-1,), (10**30,), ([None],)]
async def drive(r):
    if inspect.isawaitable(r):
        return await asyncio.wait_for(r, 2)
    if hasattr(r, "__anext__"):
        async def g():
            async for _ in r: pass
        return await asyncio.wait_for(g(), 2)
    return r
def call(f, args):
    try:
        r = f(*args)
        asyncio.run(drive(r))
    except BaseException as e:
        if isinstance(e, (KeyboardInterrupt, SystemExit)): raise
called = set()
for m in mods:
    for name, obj in list(vars(m).items()):
        if name.startswith("__") or getattr(obj, "__module__", None) != m.__name__:
            continue
        targets = []
        if inspect.isclass(obj):
            for args in BAD:
                try:
                    inst = obj(*args)
                except BaseException:
                    continue
                for an in dir(inst):
                    if an.startswith("__"): continue
                    try: a = getattr(inst, an)
                    except BaseException: continue
                    if callable(a): targets.append(a)
                break
        elif callable(obj):
            targets.append(obj)
        for t in targets:
            for args in BAD:
                call(t, args)
                called.add(getattr(t, "__name__", "?"))
print(json.dumps(sorted(called)))
