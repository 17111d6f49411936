"""Start-up customisation of scripts run by the python tool.

With HALVET_MATPLOTLIB_CJK set to "1", the installed CJK fonts join Matplotlib's sans-serif
fallbacks as soon as the script itself imports Matplotlib, so charts with Chinese, Japanese
or Korean labels render instead of showing empty boxes. Matplotlib is never imported here.
Afterwards the sitecustomize module the interpreter would otherwise have loaded runs.
"""

import importlib.machinery
import importlib.util
import os
import sys

_CJK_FAMILIES = (
    "Noto Sans CJK SC",
    "Noto Sans CJK JP",
    "Noto Sans CJK KR",
    "Noto Sans CJK TC",
    "Noto Sans SC",
    "Noto Sans JP",
    "Source Han Sans SC",
    "Source Han Sans",
    "WenQuanYi Zen Hei",
    "WenQuanYi Micro Hei",
    "Droid Sans Fallback",
    "IPAGothic",
    "IPAPGothic",
    "TakaoPGothic",
    "Microsoft YaHei",
    "SimHei",
    "Yu Gothic",
    "Malgun Gothic",
    "PingFang SC",
    "Hiragino Sans",
)


def _add_cjk_fallbacks():
    try:
        from matplotlib import font_manager, rcParams

        installed = {entry.name for entry in font_manager.fontManager.ttflist}
        found = [family for family in _CJK_FAMILIES if family in installed]
        if not found:
            return
        current = list(rcParams.get("font.sans-serif", []))
        rcParams["font.sans-serif"] = current + [family for family in found if family not in current]
        rcParams["axes.unicode_minus"] = False
    except Exception:  # a font problem must never break the script
        pass


class _MatplotlibWatcher:
    """Finds nothing itself; wraps the loader of matplotlib to configure it once loaded."""

    def find_spec(self, name, path=None, target=None):
        if name != "matplotlib":
            return None
        try:
            sys.meta_path.remove(self)
        except ValueError:
            pass
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        if spec is None or spec.loader is None or not hasattr(spec.loader, "exec_module"):
            return spec
        loader = spec.loader
        original = loader.exec_module

        def exec_module(module):
            original(module)
            _add_cjk_fallbacks()

        loader.exec_module = exec_module
        return spec


def _run_next_sitecustomize():
    here = os.path.dirname(os.path.abspath(__file__))
    others = [entry for entry in sys.path if os.path.abspath(entry or os.getcwd()) != here]
    spec = importlib.machinery.PathFinder.find_spec("sitecustomize", others)
    if spec is None or spec.loader is None:
        return
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)


if os.environ.get("HALVET_MATPLOTLIB_CJK") == "1" and "matplotlib" not in sys.modules:
    sys.meta_path.insert(0, _MatplotlibWatcher())

_run_next_sitecustomize()
