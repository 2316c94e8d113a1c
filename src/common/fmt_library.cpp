// fmt's compiled part, built here once. The headers come from libfmt-dev; its shared library
// would bring the shared C++ runtime back into every start, and building fmt header-only
// into every file that formats made the request path slower (inlining is decided per file,
// and each file's cold formatting paths grew).
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto thousands_sep_impl<wchar_t>(locale_ref) -> thousands_sep_result<wchar_t>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;

}  // namespace detail
FMT_END_NAMESPACE
