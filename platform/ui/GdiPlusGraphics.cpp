// GDI+ drawing on cairo: the graphics state (page unit, world transform, clip, modes), matrices,
// paths, pens, brushes, regions and the image draws.
#include "platform/ui/GdiPlusInternal.h"
#include "platform/ui/UiInternal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <string>

namespace Gdiplus {

namespace {

// These three divide a resolution in PixelsPerUnit. At 96 dpi a point is 96 / 72 = 1.333 pixels, a
// document unit 96 / 300 = 0.32 and a millimetre 96 / 25.4 = 3.78.
constexpr double kPointsPerInch = 72.0;
constexpr double kDocumentUnitsPerInch = 300.0;
constexpr double kMillimetresPerInch = 25.4;
// What an infinite region reports as its bounds.
constexpr REAL kInfiniteOrigin = -4194304.0f;
// Twice the distance of the origin from zero, so the reported box is centred on (0, 0) and runs
// from -4194304 to 4194304 on both axes.
constexpr REAL kInfiniteSize = 8388608.0f;

// Both layouts hold the x row's and y row's coefficients in the same order, so elements 0 to 5 go
// straight into xx, yx, xy, yy, x0 and y0. FromCairo is the reverse and narrows from double to
// REAL.
cairo_matrix_t ToCairo(const Matrix& m)
{
    cairo_matrix_t c;
    cairo_matrix_init(&c, m.m[0], m.m[1], m.m[2], m.m[3], m.m[4], m.m[5]);
    return c;
}

Matrix FromCairo(const cairo_matrix_t& c)
{
    return Matrix(static_cast<REAL>(c.xx), static_cast<REAL>(c.yx), static_cast<REAL>(c.xy),
                  static_cast<REAL>(c.yy), static_cast<REAL>(c.x0), static_cast<REAL>(c.y0));
}

// a then b.
cairo_matrix_t Then(const cairo_matrix_t& a, const cairo_matrix_t& b)
{
    // cairo_matrix_multiply applies its first operand first. Call sites therefore read left to
    // right: shape space, then world, then page, then the context's base matrix.
    cairo_matrix_t r;
    cairo_matrix_multiply(&r, &a, &b);
    return r;
}

bool Invertible(const cairo_matrix_t& m)
{
    // cairo_matrix_invert overwrites its argument when it succeeds, so the test runs on a copy.
    cairo_matrix_t copy = m;
    return cairo_matrix_invert(&copy) == CAIRO_STATUS_SUCCESS;
}

// The transform of a w x h rectangle at the origin onto the parallelogram of three points (its
// top left, top right and bottom left corners); false when that covers nothing: set on the
// context, such a transform would fail the context for good.
cairo_matrix_t OnPoints(const PointF* points, double w, double h)
{
    // The columns are the images of one source unit along x and along y. For a 20 x 20 rectangle
    // on (100, 50), (140, 50), (100, 90) the x step is 40 / 20 = 2, and source (10, 0) lands on
    // (120, 50). Zero w or h divides by zero, so callers must rule it out or test for it first.
    const PointF &p0 = points[0], &p1 = points[1], &p2 = points[2];
    cairo_matrix_t place;
    cairo_matrix_init(&place, (p1.X - p0.X) / w, (p1.Y - p0.Y) / w, (p2.X - p0.X) / h,
                      (p2.Y - p0.Y) / h, p0.X, p0.Y);
    return place;
}

// Tests both the placement alone and its product with the context's current matrix, because
// cairo_transform stores the product. It must therefore be called with the drawing's transform
// already set on the context.
bool PlacementOnPoints(cairo_t* cr, const PointF* points, REAL w, REAL h, cairo_matrix_t& place)
{
    place = OnPoints(points, w, h);
    cairo_matrix_t now;
    cairo_get_matrix(cr, &now);
    return Invertible(place) && Invertible(Then(place, now));
}

// Appends to whatever path the context holds, under its current matrix; callers that need a fresh
// path clear it first. cairo keeps the points already transformed, so a later matrix change alters
// the pen but not the outline.
void AddToCairo(cairo_t* cr, const GraphicsPath& path)
{
    const size_t n = path.points.size();
    for (size_t i = 0; i < n; ++i) {
        const BYTE type = path.types[i];
        const PointF& p = path.points[i];
        // The type byte carries the point kind in its low bits and flags such as the close mark
        // above them, so the kind is masked out before the comparison.
        switch (type & PathPointTypePathTypeMask) {
        case PathPointTypeStart: cairo_move_to(cr, p.X, p.Y); break;
        case PathPointTypeBezier:
            // A curve takes three consecutive entries: two control points and the end point. A
            // trailing group with fewer than three entries adds nothing to the path, which keeps
            // the reads inside the arrays.
            if (i + 2 < n) {
                const PointF &b = path.points[i + 1], &c = path.points[i + 2];
                cairo_curve_to(cr, p.X, p.Y, b.X, b.Y, c.X, c.Y);
                // Steps to the curve's end point. The close test below reads types[i] again for
                // this reason: on a curve the flag sits on the third entry, not on the first.
                i += 2;
            }
            break;
        default: cairo_line_to(cr, p.X, p.Y); break;
        }
        // Closing comes after the segment is added, so the closing line starts at this point and
        // returns to the start of the figure.
        if ((path.types[i] & PathPointTypeCloseSubpath) != 0) cairo_close_path(cr);
    }
}

cairo_line_cap_t CapOf(LineCap cap)
{
    return cap == LineCapRound    ? CAIRO_LINE_CAP_ROUND
           : cap == LineCapSquare ? CAIRO_LINE_CAP_SQUARE
                                  : CAIRO_LINE_CAP_BUTT;
}

// The pen's shape on the context: width, caps, joins and dashes. Zero width and pixel pens are
// measured on the device.
void ApplyPen(cairo_t* cr, const Pen& pen)
{
    // Must run after the path has been built, since both branches change the matrix. The outline
    // already in the context stays where it is, and just the shape of the pen follows the new
    // matrix.
    double width = pen.m_width;
    if (width <= 0 || pen.unit == UnitPixel) {
        cairo_identity_matrix(cr);
        // A pen with no width still draws a line one device unit wide. cairo would draw nothing at
        // all for a width of zero.
        if (width <= 0) width = 1;
    } else {
        cairo_matrix_t t = ToCairo(pen.transform);
        cairo_transform(cr, &t);
    }
    cairo_set_line_width(cr, width);
    // Dashes end in the dash cap, not the line's own caps.
    const bool dashed = pen.dashStyle != DashStyleSolid;
    // cairo has one cap setting for both ends of a line, and the start cap supplies it. With a
    // dash style set, any dash cap other than flat becomes round.
    cairo_set_line_cap(cr, !dashed                      ? CapOf(pen.startCap)
                           : pen.dashCap == DashCapFlat ? CAIRO_LINE_CAP_BUTT
                                                        : CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, pen.join == LineJoinRound   ? CAIRO_LINE_JOIN_ROUND
                            : pen.join == LineJoinBevel ? CAIRO_LINE_JOIN_BEVEL
                                                        : CAIRO_LINE_JOIN_MITER);
    cairo_set_miter_limit(cr, pen.miterLimit);
    // Patterns are in pen widths, alternating dash and gap, and are multiplied by the width below.
    // A dash-dot pen 2 wide therefore gets 6, 2, 2, 2.
    std::vector<REAL> pattern;
    switch (pen.dashStyle) {
    case DashStyleDash: pattern = {3, 1}; break;
    case DashStyleDot: pattern = {1, 1}; break;
    case DashStyleDashDot: pattern = {3, 1, 1, 1}; break;
    case DashStyleDashDotDot: pattern = {3, 1, 1, 1, 1, 1}; break;
    case DashStyleCustom: pattern = pen.dashes; break;
    default: break;
    }
    // GDI+ draws dash caps inside the dash, cairo outside it: a capped dash gives a pen width
    // to its gap.
    const bool capped = pen.dashStyle == DashStyleCustom && pen.dashCap != DashCapFlat;
    // Worked example: a custom {3, 1} pattern with round caps and width 2 becomes {3 - 1, 1 + 1}
    // times 2, or {4, 4}. cairo adds a cap of 1 to both ends, so the visible dash is 6 and the
    // visible gap 2, which are the 3 and 1 pen widths asked for.
    std::vector<double> dashes;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const double d =
            capped ? std::max(0.0, pattern[i] + (i % 2 == 0 ? -1.0 : 1.0)) : pattern[i];
        dashes.push_back(d * width);
    }
    // cairo puts the context into an error state for a dash array whose entries are all zero.
    // Shortening can produce one, as {1} becomes {0}; an empty array draws a solid line instead.
    if (capped && std::all_of(dashes.begin(), dashes.end(), [](double d) { return d == 0; }))
        dashes.clear();
    // The offset is in pen widths as well, so it is scaled like the pattern. A count of zero turns
    // dashing off, which also clears any pattern left on the context.
    cairo_set_dash(cr, dashes.data(), static_cast<int>(dashes.size()), pen.dashOffset * width);
}

// Strokes the current path (built under the current matrix) with the pen.
void StrokeWith(cairo_t* cr, const Pen& pen)
{
    // Colour channels are bytes and cairo takes 0 to 1, so 255 maps to 1.0. The alpha is passed
    // unmultiplied, as cairo expects for a plain colour.
    const Color& c = pen.color;
    cairo_set_source_rgba(cr, c.GetR() / 255.0, c.GetG() / 255.0, c.GetB() / 255.0,
                          c.GetA() / 255.0);
    ApplyPen(cr, pen);
    cairo_stroke(cr);
}

// Paints the path's area with the current source (or opaque white for a mask): its fill, or
// for a widened path the stroke of its pen.
void PaintPathArea(cairo_t* cr, const GraphicsPath& path, bool useSource)
{
    // The save and restore keep the fill rule, the pen settings, the widening transform and the
    // white mask source from reaching the caller. The current path is not part of what cairo
    // saves, so it is cleared explicitly next.
    cairo_save(cr);
    cairo_new_path(cr);
    if (!useSource) cairo_set_source_rgba(cr, 1, 1, 1, 1);
    if (path.m_widen) {
        // The widening transform goes on before both the points and the pen, so it scales or skews
        // the stroke's thickness together with its centre line.
        cairo_matrix_t t = ToCairo(path.m_widenTransform);
        cairo_transform(cr, &t);
        AddToCairo(cr, path);
        ApplyPen(cr, *path.m_widen);
        cairo_stroke(cr);
    } else {
        AddToCairo(cr, path);
        cairo_set_fill_rule(cr, path.GetFillMode() == FillModeWinding ? CAIRO_FILL_RULE_WINDING
                                                                      : CAIRO_FILL_RULE_EVEN_ODD);
        cairo_fill(cr);
    }
    cairo_restore(cr);
}

// The image's pixels as a surface; null when it has none, with the reason.
cairo_surface_t* PixelsOf(Image* image, Status* why)
{
    // The surface belongs to the image and must not be destroyed by the caller. `why` is written
    // just on failure, so callers start it at Ok.
    auto* s = static_cast<cairo_surface_t*>(image->GetNativeSurface());
    if (s == nullptr) {
        // Asking for the pixels again yields the decoding error, if there was one. An image that
        // decodes without error but still has no surface is reported as InvalidParameter.
        const Status decoded = image->Data().EnsurePixels();
        *why = decoded != Ok ? decoded : InvalidParameter;
    }
    return s;
}

} // namespace

// World, display and pixel units fall to the default and count as one pixel, whatever the
// resolution.
double PixelsPerUnit(Unit unit, REAL dpi)
{
    switch (unit) {
    case UnitPoint: return dpi / kPointsPerInch;
    case UnitInch: return dpi;
    case UnitDocument: return dpi / kDocumentUnitsPerInch;
    case UnitMillimeter: return dpi / kMillimetresPerInch;
    default: return 1.0;
    }
}

// ---------------------------------------------------------------------------------------------
// Matrix

Matrix::Matrix(REAL m11, REAL m12, REAL m21, REAL m22, REAL dx, REAL dy)
    : m{m11, m12, m21, m22, dx, dy}
{
}

// The caller owns the copy. Allocation failure comes back as null, not as an exception.
Matrix* Matrix::Clone() const
{
    return new (std::nothrow) Matrix(*this);
}

// Writes six values, so the caller's buffer must hold at least six REALs.
Status Matrix::GetElements(REAL* out) const
{
    if (out == nullptr) return InvalidParameter;
    std::copy(std::begin(m), std::end(m), out);
    return Ok;
}

Status Matrix::SetElements(REAL m11, REAL m12, REAL m21, REAL m22, REAL dx, REAL dy)
{
    *this = Matrix(m11, m12, m21, m22, dx, dy);
    return Ok;
}

// The order decides what an offset means. On a scale of 2, translating by 10 takes x = 1 to (1 +
// 10) * 2 = 22 when prepended, and to 1 * 2 + 10 = 12 when appended.
Status Matrix::Multiply(const Matrix* matrix, MatrixOrder order)
{
    if (matrix == nullptr) return InvalidParameter;
    // Both operands are converted to separate values before the assignment, so a matrix may be
    // multiplied by itself.
    const cairo_matrix_t self = ToCairo(*this), other = ToCairo(*matrix);
    // Prepend: the other applies first.
    *this = FromCairo(order == MatrixOrderPrepend ? Then(other, self) : Then(self, other));
    return Ok;
}

Status Matrix::Translate(REAL offsetX, REAL offsetY, MatrixOrder order)
{
    Matrix t(1, 0, 0, 1, offsetX, offsetY);
    return Multiply(&t, order);
}

Status Matrix::Scale(REAL scaleX, REAL scaleY, MatrixOrder order)
{
    Matrix t(scaleX, 0, 0, scaleY, 0, 0);
    return Multiply(&t, order);
}

Status Matrix::Rotate(REAL angle, MatrixOrder order)
{
    // The angle is in degrees. A positive angle turns the x axis towards the y axis: at 90 degrees
    // (1, 0) goes to (0, 1), which is clockwise where y points down.
    const double r = angle * M_PI / 180.0;
    const auto c = static_cast<REAL>(std::cos(r)), s = static_cast<REAL>(std::sin(r));
    Matrix t(c, s, -s, c, 0, 0);
    return Multiply(&t, order);
}

// A matrix that flattens the plane has no inverse; it is then left unchanged and InvalidParameter
// returned. GetClip relies on that status to notice that it cannot map back to world space.
Status Matrix::Invert()
{
    cairo_matrix_t c = ToCairo(*this);
    if (cairo_matrix_invert(&c) != CAIRO_STATUS_SUCCESS) return InvalidParameter;
    *this = FromCairo(c);
    return Ok;
}

Status Matrix::TransformPoints(PointF* pts, INT count) const
{
    if (pts == nullptr || count < 0) return InvalidParameter;
    for (INT i = 0; i < count; ++i) {
        // Both coordinates are read before either is written, because the new Y depends on the old
        // X.
        const REAL x = pts[i].X, y = pts[i].Y;
        pts[i].X = m[0] * x + m[2] * y + m[4];
        pts[i].Y = m[1] * x + m[3] * y + m[5];
    }
    return Ok;
}

BOOL Matrix::IsIdentity() const
{
    // Exact comparison: a matrix that comes back to identity through rounded arithmetic may fail
    // it by a last digit.
    return m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1 && m[4] == 0 && m[5] == 0;
}

// ---------------------------------------------------------------------------------------------
// Brushes and pens

Status SolidBrush::GetColor(Color* color) const
{
    if (color == nullptr) return InvalidParameter;
    *color = m_color;
    return Ok;
}

Status SolidBrush::SetColor(const Color& color)
{
    m_color = color;
    return Ok;
}

LinearGradientBrush::LinearGradientBrush(const RectF& rect, const Color& color1,
                                         const Color& color2, LinearGradientMode mode)
    : m_rect(rect), m_colors{color1, color2}, m_mode(mode)
{
}

Status LinearGradientBrush::SetWrapMode(WrapMode wrapMode)
{
    // SetBrush turns tiling into cairo's repeat and clamping into its pad, so the flipping modes
    // are refused here and the previous mode stays.
    if (wrapMode != WrapModeTile && wrapMode != WrapModeClamp) return InvalidParameter;
    m_wrap = wrapMode;
    return Ok;
}

Status LinearGradientBrush::GetRectangle(RectF* rect) const
{
    if (rect == nullptr) return InvalidParameter;
    *rect = m_rect;
    return Ok;
}

Status LinearGradientBrush::GetLinearColors(Color* colors) const
{
    // The caller's array must have room for two colours: the one at the start edge, then the one
    // at the end edge.
    if (colors == nullptr) return InvalidParameter;
    colors[0] = m_colors[0];
    colors[1] = m_colors[1];
    return Ok;
}

Pen::Pen(const Color& c, REAL width) : color(c), m_width(width) {}

Status Pen::SetColor(const Color& c)
{
    color = c;
    return Ok;
}
Status Pen::GetColor(Color* c) const
{
    if (c == nullptr) return InvalidParameter;
    *c = color;
    return Ok;
}
Status Pen::SetWidth(REAL width)
{
    m_width = width;
    return Ok;
}
Status Pen::SetUnit(Unit u)
{
    // A world pen scales with the drawing, while ApplyPen measures a pixel pen under the identity
    // matrix. Physical units such as inches are refused and the old unit stays.
    if (u != UnitWorld && u != UnitPixel) return InvalidParameter;
    unit = u;
    return Ok;
}
Status Pen::SetTransform(const Matrix* matrix)
{
    if (matrix == nullptr) return InvalidParameter;
    // The matrix is copied and reaches just the pen's shape: ApplyPen applies it after the path is
    // built, so the line's position does not move.
    transform = *matrix;
    return Ok;
}
Status Pen::SetLineCap(LineCap start, LineCap end, int cap)
{
    // The dash cap set here also decides whether SetDashPattern takes zero-length gaps, so set the
    // caps before the pattern.
    startCap = start;
    endCap = end;
    dashCap = cap;
    return Ok;
}
Status Pen::SetStartCap(LineCap cap)
{
    startCap = cap;
    return Ok;
}
Status Pen::SetEndCap(LineCap cap)
{
    endCap = cap;
    return Ok;
}
Status Pen::SetLineJoin(LineJoin j)
{
    join = j;
    return Ok;
}
Status Pen::SetMiterLimit(REAL limit)
{
    // A limit below 1 has no meaning as a ratio of miter length to line width. Because 1 is the
    // first argument of the max, a NaN also comes out as 1.
    miterLimit = std::max(1.0f, limit);
    return Ok;
}
Status Pen::SetDashStyle(DashStyle style)
{
    // Choosing the custom style takes whatever pattern the pen holds; an empty one draws a solid
    // line.
    dashStyle = style;
    return Ok;
}
// The whole pattern is checked before anything is stored, so a refused call leaves the pen's
// earlier dashes and style in place.
Status Pen::SetDashPattern(const REAL* dashArray, INT count)
{
    if (dashArray == nullptr || count <= 0) return InvalidParameter;
    REAL total = 0;
    for (INT i = 0; i < count; ++i) {
        if (!std::isfinite(dashArray[i])) return InvalidParameter;
        // Even entries are dashes and must be longer than zero. A gap of zero is accepted when the
        // dash cap is not flat, since ApplyPen then widens the gap by one pen width.
        if (!(dashArray[i] > 0) && (dashCap == DashCapFlat || i % 2 == 0)) return InvalidParameter;
        total += dashArray[i];
    }
    // Entries can pass one by one and still cancel out: with round caps {1, -1} gets this far with
    // a total of 0.
    if (!(total > 0)) return InvalidParameter;
    dashes.assign(dashArray, dashArray + count);
    dashStyle = DashStyleCustom;
    return Ok;
}
Status Pen::SetDashOffset(REAL offset)
{
    dashOffset = offset;
    return Ok;
}

// ---------------------------------------------------------------------------------------------
// Paths

GraphicsPath::GraphicsPath(FillMode fillMode) : m_fillMode(fillMode) {}

GraphicsPath::GraphicsPath(const PointF* pts, const BYTE* tps, INT count, FillMode fillMode)
    : m_fillMode(fillMode)
{
    // A bad argument is recorded in m_status and leaves the path empty. A count of zero is valid
    // with null arrays, as nothing is read from them.
    if (count < 0 || (count > 0 && (pts == nullptr || tps == nullptr))) {
        m_status = InvalidParameter;
        return;
    }
    points.assign(pts, pts + count);
    types.assign(tps, tps + count);
}

// The widening pen is held by a unique pointer, so it is duplicated and the two paths can change
// independently. A null pen, meaning a path that was not widened, stays null.
GraphicsPath::GraphicsPath(const GraphicsPath& other)
    : points(other.points), types(other.types),
      m_widen(other.m_widen ? std::make_unique<Pen>(*other.m_widen) : nullptr),
      m_widenTransform(other.m_widenTransform), m_fillMode(other.m_fillMode),
      m_status(other.m_status), m_startFigure(other.m_startFigure)
{
}

GraphicsPath& GraphicsPath::operator=(const GraphicsPath& other)
{
    if (this != &other) {
        // The copy is made before this path is touched, so an allocation failure while copying
        // leaves it as it was. The swaps hand the old contents to the temporary, which frees them.
        GraphicsPath copy(other);
        points.swap(copy.points);
        types.swap(copy.types);
        m_widen.swap(copy.m_widen);
        m_widenTransform = copy.m_widenTransform;
        m_fillMode = copy.m_fillMode;
        m_status = copy.m_status;
        m_startFigure = copy.m_startFigure;
    }
    return *this;
}

GraphicsPath::~GraphicsPath() = default;

Status GraphicsPath::SetFillMode(FillMode mode)
{
    m_fillMode = mode;
    return Ok;
}

INT GraphicsPath::GetPointCount() const
{
    return static_cast<INT>(points.size());
}

Status GraphicsPath::GetPathPoints(PointF* out, INT count) const
{
    // The count is the capacity of the caller's buffer. Too small a buffer is refused outright,
    // with no partial copy; GetPathTypes works the same way, so one GetPointCount sizes both
    // arrays.
    if (out == nullptr || count < GetPointCount()) return InvalidParameter;
    std::copy(points.begin(), points.end(), out);
    return Ok;
}

Status GraphicsPath::GetPathTypes(BYTE* out, INT count) const
{
    if (out == nullptr || count < GetPointCount()) return InvalidParameter;
    std::copy(types.begin(), types.end(), out);
    return Ok;
}

Status GraphicsPath::AddLine(REAL x1, REAL y1, REAL x2, REAL y2)
{
    // Inside an open figure a line that begins exactly at the last point shares it. (0,0)-(10,0)
    // followed by (10,0)-(10,10) stores three points, not four. The comparison is exact, so a
    // start point that is slightly off adds a short connecting line.
    const bool joins =
        !m_startFigure && !points.empty() && points.back().X == x1 && points.back().Y == y1;
    if (!joins) {
        points.push_back({x1, y1});
        // In an open figure a start point that differs from the last one is typed as a line, which
        // draws the connecting segment. After StartFigure or a closed figure it begins anew, with
        // no connection.
        types.push_back(m_startFigure ? PathPointTypeStart : PathPointTypeLine);
    }
    points.push_back({x2, y2});
    types.push_back(PathPointTypeLine);
    m_startFigure = false;
    return Ok;
}

Status GraphicsPath::AddBezier(PointF p1, PointF p2, PointF p3, PointF p4)
{
    points.push_back(p1);
    // The first point is stored even if it equals the last one of an open figure; the connecting
    // line then has no length. A curve thus adds four points, the last three typed as Bezier to
    // match the groups AddToCairo reads.
    types.push_back(m_startFigure ? PathPointTypeStart : PathPointTypeLine);
    for (const PointF& p : {p2, p3, p4}) {
        points.push_back(p);
        types.push_back(PathPointTypeBezier);
    }
    m_startFigure = false;
    return Ok;
}

Status GraphicsPath::AddRectangle(const RectF& r)
{
    const PointF corners[4] = {
        {r.X, r.Y}, {r.X + r.Width, r.Y}, {r.X + r.Width, r.Y + r.Height}, {r.X, r.Y + r.Height}};
    for (int i = 0; i < 4; ++i) {
        points.push_back(corners[i]);
        types.push_back(i == 0 ? PathPointTypeStart : PathPointTypeLine);
    }
    // The flag on the fourth corner draws the edge back to the first, so four points are enough.
    // The rectangle is a figure of its own, whatever figure was open before it.
    types.back() |= PathPointTypeCloseSubpath;
    m_startFigure = true;
    return Ok;
}

Status GraphicsPath::AddPath(const GraphicsPath* adding, BOOL connect)
{
    if (adding == nullptr) return InvalidParameter;
    // Remembers where the added points begin, so that their first point and the last of the
    // earlier ones can be examined after the insertion.
    const size_t first = points.size();
    points.insert(points.end(), adding->points.begin(), adding->points.end());
    types.insert(types.end(), adding->types.begin(), adding->types.end());
    const bool open = first > 0 && (types[first - 1] & PathPointTypeCloseSubpath) == 0;
    // Retyping the first added point from start to line joins the two figures with a segment. That
    // happens just when the earlier figure is still open: a closed one has no loose end to
    // continue from.
    if (connect && open && first < types.size()) types[first] = PathPointTypeLine;
    // Takes the state from the final point: after a closed figure the next segment starts a new
    // one, after an open one it continues.
    m_startFigure = !types.empty() && (types.back() & PathPointTypeCloseSubpath) != 0;
    return Ok;
}

Status GraphicsPath::StartFigure()
{
    m_startFigure = true;
    return Ok;
}

Status GraphicsPath::CloseFigure()
{
    // Closing marks the last point and does not add one. On an empty path nothing is marked, and
    // the next segment simply starts a figure.
    if (!types.empty()) types.back() |= PathPointTypeCloseSubpath;
    m_startFigure = true;
    return Ok;
}

Status GraphicsPath::Transform(const Matrix* matrix)
{
    if (matrix == nullptr) return Ok;
    // For a widened path the stroke's area has to be transformed, thickness included. Moving the
    // points alone would leave the pen at its old size, so the matrix is collected in
    // m_widenTransform and applied when painting.
    if (m_widen) return m_widenTransform.Multiply(matrix, MatrixOrderAppend);
    return matrix->TransformPoints(points.data(), GetPointCount());
}

Status GraphicsPath::Widen(const Pen* pen, const Matrix* matrix, REAL /*flatness*/)
{
    if (pen == nullptr) return InvalidParameter;
    // With no points there is nothing to stroke, so the pen is not kept and points added later are
    // not widened.
    if (points.empty()) return Ok;
    if (m_widen) return NotImplemented; // a stroke of a stroke has no cairo form
    // The matrix moves the points before the pen is attached, so it changes the centre line but
    // not the pen's width. Later calls to Transform affect both.
    if (matrix != nullptr) matrix->TransformPoints(points.data(), GetPointCount());
    // Widening is deferred: the points stay a centre line and the pen is copied beside them.
    // PaintPathArea strokes with that copy when the path is filled, so the caller's pen may change
    // or go away.
    m_widen = std::make_unique<Pen>(*pen);
    m_widenTransform = Matrix();
    return Ok;
}

Status GraphicsPath::GetBounds(RectF* bounds, const Matrix* matrix, const Pen* pen) const
{
    if (bounds == nullptr) return InvalidParameter;
    *bounds = RectF{0, 0, 0, 0};
    if (points.empty()) return Ok;
    // cairo measures paths through a context, and a context needs a surface. One pixel is enough,
    // because the extents calls ignore the surface's size and the clip.
    cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    cairo_t* cr = cairo_create(scratch);
    if (matrix != nullptr) {
        cairo_matrix_t t = ToCairo(*matrix);
        cairo_transform(cr, &t);
    }
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    // The pen of a widened path takes precedence over the argument, as the path's area is already
    // that pen's stroke.
    const Pen* stroke = m_widen ? m_widen.get() : pen;
    if (m_widen) {
        cairo_matrix_t t = ToCairo(m_widenTransform);
        cairo_transform(cr, &t);
    }
    AddToCairo(cr, *this);
    if (stroke != nullptr) {
        cairo_set_line_width(cr, stroke->m_width > 0 ? stroke->m_width : 1);
        cairo_set_line_cap(cr, CapOf(stroke->startCap));
        cairo_stroke_extents(cr, &x1, &y1, &x2, &y2);
    } else {
        cairo_path_extents(cr, &x1, &y1, &x2, &y2);
    }
    // cairo reports extents in user space, so the corners are taken through the matrix here. A
    // mirroring matrix swaps them: a box from 0 to 10 under a scale of -1 gives 0 and -10. The min
    // and the absolute difference then turn that into X = -10 and Width = 10.
    cairo_user_to_device(cr, &x1, &y1);
    cairo_user_to_device(cr, &x2, &y2);
    cairo_destroy(cr);
    cairo_surface_destroy(scratch);
    *bounds = RectF{static_cast<REAL>(std::min(x1, x2)), static_cast<REAL>(std::min(y1, y2)),
                    static_cast<REAL>(std::fabs(x2 - x1)), static_cast<REAL>(std::fabs(y2 - y1))};
    return Ok;
}

// ---------------------------------------------------------------------------------------------
// Regions: a list of shapes combined in order, turned into a coverage mask when drawn.

struct RegionData {
    enum Kind { Infinite, Empty, Rectangle, Path };
    // One step in building the region: `mode` says how this shape combines with the result of the
    // elements before it. The rectangle or path is kept in its own coordinates, and `transform`
    // takes it to the region's.
    struct Element {
        CombineMode mode;
        Kind kind;
        RectF rect;
        // Copies of a region share the path, which works because it is const. Region methods store
        // a private copy of the caller's path and move it through `transform`, without editing its
        // points.
        std::shared_ptr<const GraphicsPath> path;
        cairo_matrix_t transform;
    };
    std::vector<Element> elements;

    // Leaves a single Replace element, dropping the shapes gathered so far.
    void Reset(Kind kind)
    {
        cairo_matrix_t identity;
        cairo_matrix_init_identity(&identity);
        elements.assign(1, Element{CombineModeReplace, kind, {}, nullptr, identity});
    }
    void Add(CombineMode mode, Kind kind, const RectF& rect,
             std::shared_ptr<const GraphicsPath> path)
    {
        cairo_matrix_t identity;
        cairo_matrix_init_identity(&identity);
        elements.push_back(Element{mode, kind, rect, std::move(path), identity});
    }
    // Tests the form of the list, not the area: the answer is yes just for a lone Infinite
    // element. Anything else is drawn through a clip path or a mask.
    bool IsInfinite() const { return elements.size() == 1 && elements[0].kind == Infinite; }

    // A region cairo can clip to by itself: one shape intersected with more shapes, none of
    // them a widened path (a stroke's area has no cairo clip form).
    bool IsClipPath() const
    {
        for (size_t i = 0; i < elements.size(); ++i) {
            const Element& e = elements[i];
            // The first element's mode does not matter, since there is nothing before it to
            // combine with. After it, intersection is the one mode that repeated calls to
            // cairo_clip can express.
            if (i > 0 && e.mode != CombineModeIntersect) return false;
            if (e.kind == Path && e.path->m_widen) return false;
        }
        return true;
    }

    // Intersects the context's clip with the region under `device` (IsClipPath regions only).
    void ClipTo(cairo_t* cr, const cairo_matrix_t& device) const
    {
        for (const Element& e : elements) {
            // An element may carry its own transform, so the matrix is set afresh for each shape.
            // The context is left with the last one, and the caller must set its own matrix before
            // drawing.
            cairo_matrix_t t = Then(e.transform, device);
            cairo_set_matrix(cr, &t);
            cairo_new_path(cr);
            if (e.kind == Infinite) continue;
            if (e.kind == Rectangle) {
                cairo_rectangle(cr, e.rect.X, e.rect.Y, e.rect.Width, e.rect.Height);
                cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
            } else if (e.kind == Path) {
                AddToCairo(cr, *e.path);
                cairo_set_fill_rule(cr, e.path->GetFillMode() == FillModeWinding
                                            ? CAIRO_FILL_RULE_WINDING
                                            : CAIRO_FILL_RULE_EVEN_ODD);
            }
            cairo_clip(cr); // an empty path (the Empty kind) leaves nothing to draw on
        }
        // The fill rule would otherwise stay at that of the last clip path and affect a later fill
        // that sets none, such as the one in FillEllipse.
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    }

    // The coverage of the region in the pixels of a width x height surface, under `device`.
    cairo_surface_t* Mask(int width, int height, const cairo_matrix_t& device) const
    {
        cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
        cairo_surface_t* shape = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
        cairo_t* m = cairo_create(mask);
        for (const Element& e : elements) {
            cairo_t* s = cairo_create(shape);
            // A region is a set of whole pixels: those whose centres its shapes cover.
            cairo_set_antialias(s, CAIRO_ANTIALIAS_NONE);
            // The scratch surface is reused, so the previous shape is wiped before this one is
            // drawn.
            cairo_set_operator(s, CAIRO_OPERATOR_CLEAR);
            cairo_paint(s);
            cairo_set_operator(s, CAIRO_OPERATOR_OVER);
            cairo_set_source_rgba(s, 1, 1, 1, 1);
            cairo_matrix_t t = Then(e.transform, device);
            cairo_set_matrix(s, &t);
            if (e.kind == Infinite) {
                cairo_paint(s);
            } else if (e.kind == Rectangle) {
                cairo_rectangle(s, e.rect.X, e.rect.Y, e.rect.Width, e.rect.Height);
                cairo_fill(s);
            } else if (e.kind == Path) {
                PaintPathArea(s, *e.path, false);
            }
            // The drawing context goes away before the scratch surface serves as a source, and the
            // next element gets a new one with default settings.
            cairo_destroy(s);
            cairo_surface_mark_dirty(shape);
            // Indexed by CombineMode, so the order must follow replace, intersect, union, xor,
            // exclude, complement. For a rectangle A followed by an excluded B, SOURCE writes A
            // and DEST_OUT removes B's pixels. OUT keeps the new shape where nothing was covered
            // before.
            static const cairo_operator_t kOps[] = {CAIRO_OPERATOR_SOURCE,   CAIRO_OPERATOR_IN,
                                                    CAIRO_OPERATOR_OVER,     CAIRO_OPERATOR_XOR,
                                                    CAIRO_OPERATOR_DEST_OUT, CAIRO_OPERATOR_OUT};
            cairo_set_operator(m, kOps[e.mode]);
            cairo_set_source_surface(m, shape, 0, 0);
            // Paints the entire surface, not just the shape. Intersection depends on that: IN must
            // also clear the pixels outside the new shape.
            cairo_paint(m);
        }
        cairo_destroy(m);
        cairo_surface_destroy(shape);
        // Finishes pending drawing, so that callers may read the bytes directly, as IsVisible
        // does.
        cairo_surface_flush(mask);
        return mask;
    }

    // Bounds of one shape in the region's space. The Empty kind falls through to a box without
    // size, and an infinite element keeps its fixed box whatever its transform.
    static RectF ElementBounds(const Element& e)
    {
        RectF b{0, 0, 0, 0};
        if (e.kind == Rectangle) {
            GraphicsPath p;
            p.AddRectangle(e.rect);
            Matrix t = FromCairo(e.transform);
            p.GetBounds(&b, &t);
        } else if (e.kind == Path) {
            Matrix t = FromCairo(e.transform);
            e.path->GetBounds(&b, &t);
        } else if (e.kind == Infinite) {
            b = RectF{kInfiniteOrigin, kInfiniteOrigin, kInfiniteSize, kInfiniteSize};
        }
        return b;
    }

    // Works on boxes, in the same order as Mask works on pixels, so the result encloses the area
    // and need not be tight. A rectangle from 0 to 10 with its left half excluded still reports 0
    // to 10.
    RectF Bounds() const
    {
        RectF b{0, 0, 0, 0};
        auto empty = [](const RectF& r) { return r.Width <= 0 || r.Height <= 0; };
        for (const Element& e : elements) {
            const RectF n = ElementBounds(e);
            switch (e.mode) {
            case CombineModeReplace:
            // The complement is the new shape less what came before, so the new shape's box
            // encloses it.
            case CombineModeComplement: b = n; break;
            case CombineModeIntersect: {
                // Example: the boxes {0, 0, 10, 10} and {5, 5, 10, 10} give left 5 and right
                // min(10, 15) = 10, hence {5, 5, 5, 5}. Boxes that merely touch have right equal
                // to left and count as empty.
                const REAL l = std::max(b.X, n.X), t = std::max(b.Y, n.Y);
                const REAL r = std::min(b.X + b.Width, n.X + n.Width),
                           bt = std::min(b.Y + b.Height, n.Y + n.Height);
                b = r > l && bt > t ? RectF{l, t, r - l, bt - t} : RectF{0, 0, 0, 0};
                break;
            }
            case CombineModeUnion:
            case CombineModeXor: {
                // An empty box sits at the origin and would stretch the union to (0, 0) if it took
                // part. It is therefore replaced by, or left out in favour of, the other box. Xor
                // is treated as a union, since its area lies within one.
                if (empty(b)) {
                    b = n;
                } else if (!empty(n)) {
                    const REAL l = std::min(b.X, n.X), t = std::min(b.Y, n.Y);
                    const REAL r = std::max(b.X + b.Width, n.X + n.Width),
                               bt = std::max(b.Y + b.Height, n.Y + n.Height);
                    b = RectF{l, t, r - l, bt - t};
                }
                break;
            }
            // Taking area away cannot enlarge the box, so it is left as it stands.
            case CombineModeExclude: break;
            }
        }
        return b;
    }
};

Region::Region() : m_data(std::make_unique<RegionData>())
{
    m_data->Reset(RegionData::Infinite);
}

Region::Region(const RectF& rect) : Region()
{
    // The delegated constructor allocated the data and made it infinite; that element is removed
    // so that the rectangle becomes the first shape.
    m_data->elements.clear();
    m_data->Add(CombineModeReplace, RegionData::Rectangle, rect, nullptr);
}

Region::Region(const Rect& r)
    : Region(RectF{static_cast<REAL>(r.X), static_cast<REAL>(r.Y), static_cast<REAL>(r.Width),
                   static_cast<REAL>(r.Height)})
{
}

Region::Region(const GraphicsPath* path) : Region()
{
    // A null path leaves the region infinite, as the delegated constructor made it.
    if (path == nullptr) return;
    m_data->elements.clear();
    // The path is copied, so later edits by the caller do not change the region.
    m_data->Add(CombineModeReplace, RegionData::Path, {}, std::make_shared<GraphicsPath>(*path));
}

Region::Region(const Region& other) : m_data(std::make_unique<RegionData>(*other.m_data)) {}

Region& Region::operator=(const Region& other)
{
    if (this != &other) *m_data = *other.m_data;
    return *this;
}

Region::~Region() = default;

Status Region::MakeInfinite()
{
    m_data->Reset(RegionData::Infinite);
    return Ok;
}

Status Region::MakeEmpty()
{
    m_data->Reset(RegionData::Empty);
    return Ok;
}

Status Region::Combine(const Region* region, CombineMode mode)
{
    if (region == nullptr) return InvalidParameter;
    if (mode == CombineModeReplace) {
        *m_data = *region->m_data;
        return Ok;
    }
    // A single shape can join under any mode: its element is copied with its transform, and the
    // mode is changed to the one asked for.
    if (region->m_data->elements.size() == 1) {
        RegionData::Element e = region->m_data->elements[0];
        e.mode = mode;
        m_data->elements.push_back(e);
        return Ok;
    }
    // A combined region joins as one shape: its mask is made by a nested region path.
    if (mode == CombineModeIntersect) {
        // A chain of intersections can be appended one by one, since A with (B and C) equals A
        // with B with C. The first element's own mode is skipped because it just starts the chain.
        // The check runs over the whole list first, so a refusal changes nothing.
        for (const RegionData::Element& e : region->m_data->elements)
            if (e.mode != CombineModeIntersect && &e != &region->m_data->elements[0])
                return NotImplemented;
        for (const RegionData::Element& e : region->m_data->elements) {
            RegionData::Element copy = e;
            copy.mode = CombineModeIntersect;
            m_data->elements.push_back(copy);
        }
        return Ok;
    }
    // Other modes would need the second region evaluated as a group, which a flat list cannot
    // hold. This region is unchanged when that is reported.
    return NotImplemented;
}

Status Region::Intersect(const RectF& rect)
{
    m_data->Add(CombineModeIntersect, RegionData::Rectangle, rect, nullptr);
    return Ok;
}
Status Region::Intersect(const GraphicsPath* path)
{
    if (path == nullptr) return InvalidParameter;
    m_data->Add(CombineModeIntersect, RegionData::Path, {}, std::make_shared<GraphicsPath>(*path));
    return Ok;
}
Status Region::Intersect(const Region* region)
{
    return Combine(region, CombineModeIntersect);
}
Status Region::Union(const RectF& rect)
{
    m_data->Add(CombineModeUnion, RegionData::Rectangle, rect, nullptr);
    return Ok;
}
Status Region::Union(const GraphicsPath* path)
{
    if (path == nullptr) return InvalidParameter;
    m_data->Add(CombineModeUnion, RegionData::Path, {}, std::make_shared<GraphicsPath>(*path));
    return Ok;
}
Status Region::Union(const Region* region)
{
    return Combine(region, CombineModeUnion);
}
Status Region::Exclude(const RectF& rect)
{
    m_data->Add(CombineModeExclude, RegionData::Rectangle, rect, nullptr);
    return Ok;
}
Status Region::Xor(const Region* region)
{
    return Combine(region, CombineModeXor);
}

Status Region::Transform(const Matrix* matrix)
{
    if (matrix == nullptr) return InvalidParameter;
    const cairo_matrix_t t = ToCairo(*matrix);
    // The new matrix is appended to each shape's own, so the shared paths stay untouched and the
    // relation between the shapes is kept.
    for (RegionData::Element& e : m_data->elements)
        e.transform = Then(e.transform, t);
    return Ok;
}

Status Region::Translate(REAL dx, REAL dy)
{
    Matrix t(1, 0, 0, 1, dx, dy);
    return Transform(&t);
}

Status Region::GetBounds(RectF* rect, const Graphics* /*g*/) const
{
    if (rect == nullptr) return InvalidParameter;
    *rect = m_data->Bounds();
    return Ok;
}

BOOL Region::IsInfinite(const Graphics* /*g*/) const
{
    return m_data->IsInfinite();
}

BOOL Region::IsEmpty(const Graphics* /*g*/) const
{
    const RectF b = m_data->Bounds();
    return b.Width <= 0 || b.Height <= 0;
}

BOOL Region::IsVisible(REAL x, REAL y, const Graphics* /*g*/) const
{
    cairo_matrix_t shift;
    // Shifts the pixel that contains the point to (0, 0), so a mask of one pixel answers the
    // question. For (12.7, 3.2) the shift is (-12, -3), and the test is whether the region covers
    // the pixel centre (12.5, 3.5).
    cairo_matrix_init_translate(&shift, -std::floor(x), -std::floor(y));
    cairo_surface_t* mask = m_data->Mask(1, 1, shift);
    // The mask is made without antialiasing, so a pixel is either clear or full and the halfway
    // threshold separates the two.
    const bool inside = cairo_image_surface_get_data(mask)[0] >= 0x80;
    cairo_surface_destroy(mask);
    return inside;
}

// ---------------------------------------------------------------------------------------------
// Image attributes

Status ImageAttributes::SetColorMatrix(const ColorMatrix* matrix, ColorMatrixFlags /*flags*/,
                                       ColorAdjustType /*type*/)
{
    if (matrix == nullptr) return InvalidParameter;
    // Takes the matrix entry that scales alpha, limited to 0 to 1, and DrawImage paints with it as
    // overall opacity. An entry of 0.5 draws the image half transparent.
    alpha = std::clamp(matrix->m[3][3], 0.0f, 1.0f);
    return Ok;
}

Status ImageAttributes::SetWrapMode(WrapMode w, const Color& /*color*/, BOOL /*clamp*/)
{
    wrap = w;
    return Ok;
}

// ---------------------------------------------------------------------------------------------
// Graphics

struct DrawState {
    // This structure is what Save copies and Restore puts back. Groups and their masks are kept in
    // GraphicsData, outside it, so Restore does not undo them.
    Unit pageUnit = UnitDisplay;
    REAL pageScale = 1.0f;
    Matrix world;
    Region clip; // in device space
    CompositingMode compositing = CompositingModeSourceOver;
    InterpolationMode interpolation = InterpolationModeDefault;
    SmoothingMode smoothing = SmoothingModeDefault;
    PixelOffsetMode pixelOffset = PixelOffsetModeDefault;
    TextRenderingHint textHint = TextRenderingHintSystemDefault;
};

// Holds the context and state behind one Graphics. Drawing calls go through Draw, which combines
// the world, page and base transforms, applies the modes and confines the painting to the clip.
struct GraphicsData {
    cairo_t* cr = nullptr;
    // The DC a Graphics was made on: a window's is told of each drawing, as its own drawing is.
    HDC dc = nullptr;
    cairo_matrix_t base{}; // the context's own matrix when the Graphics was made
    // Set when drawing onto an image. The pointer is not owned and is used in the destructor, so
    // the image must outlive the Graphics.
    Image* target = nullptr;
    REAL dpiX = kDefaultDpi;
    REAL dpiY = kDefaultDpi;
    DrawState state;
    // Saved states in the order they were taken, each with its identifier; Restore searches from
    // the newest.
    std::vector<std::pair<GraphicsState, DrawState>> saved;
    GraphicsState nextState = 1;
    // Groups begun on the context and not yet ended, and the masks made for groups to come.
    int groups = 0;
    // Used as a stack: EndGroupAsMask and SetGroupMask push, and EndGroup takes the most recent.
    // The patterns are owned here until then.
    std::vector<cairo_pattern_t*> masks;

    ~GraphicsData()
    {
        // Masks that no group consumed are released first. This does not depend on the context, so
        // it happens before the early return.
        for (cairo_pattern_t* mask : masks)
            cairo_pattern_destroy(mask);
        if (cr == nullptr) return;
        // The context is the DC's: it goes on drawing on the page, outside any group left open.
        for (; groups > 0; --groups)
            cairo_pattern_destroy(cairo_pop_group(cr));
        // The bitmap keeps its own format: what was drawn goes back into its pixels.
        if (target != nullptr) target->Data().StoreFromSurface(cairo_get_target(cr));
        cairo_destroy(cr);
    }

    double UnitScale(REAL dpi) const { return PixelsPerUnit(state.pageUnit, dpi); }

    // World to device (before the context's own matrix); vector shapes take GDI+'s pixel
    // centres at whole coordinates unless the offset mode is Half.
    cairo_matrix_t Device(bool shapes) const
    {
        cairo_matrix_t page;
        cairo_matrix_init_scale(&page, UnitScale(dpiX) * state.pageScale,
                                UnitScale(dpiY) * state.pageScale);
        // The world transform acts first and its result is in page units. With inches at 96 dpi, a
        // page scale of 2 and a world offset of 1, x = 0 becomes (0 + 1) * 192 = 192 pixels.
        cairo_matrix_t t = Then(ToCairo(state.world), page);
        const bool half = state.pixelOffset == PixelOffsetModeHalf ||
                          state.pixelOffset == PixelOffsetModeHighQuality;
        if (shapes && !half) {
            // With the half pixel added last, a line at y = 3 runs along y = 3.5, the centre of
            // pixel row 3. Without it the line would lie on the border between two rows. Images,
            // text and clips ask for the transform without this shift.
            cairo_matrix_t offset;
            cairo_matrix_init_translate(&offset, 0.5, 0.5);
            t = Then(t, offset);
        }
        return t;
    }

    // A printer's page keeps shapes and text as they are drawn; pixels are the other targets.
    bool KeepsVectors() const
    {
        return cr != nullptr &&
               cairo_surface_get_type(cairo_get_target(cr)) != CAIRO_SURFACE_TYPE_IMAGE;
    }

    // The smoothing and compositing of the state.
    void ApplyModes(cairo_t* c) const
    {
        cairo_set_antialias(c, state.smoothing == SmoothingModeAntiAlias ||
                                       state.smoothing == SmoothingModeHighQuality
                                   ? CAIRO_ANTIALIAS_DEFAULT
                                   : CAIRO_ANTIALIAS_NONE);
        cairo_set_operator(c, state.compositing == CompositingModeSourceCopy ? CAIRO_OPERATOR_SOURCE
                                                                             : CAIRO_OPERATOR_OVER);
    }

    // Runs `paint` with the state applied and the clip over it.
    template <typename Paint> Status Draw(bool shapes, Paint paint)
    {
        // A Graphics whose construction failed has no context, so drawing on it ends here with an
        // error.
        if (cr == nullptr) return InvalidParameter;
        if (dc != nullptr) ui_internal::ContextOfDC(dc);
        const RegionData& clip = *state.clip.m_data;
        const cairo_matrix_t t = Then(Device(shapes), base);
        // A transform that flattens everything draws nothing; set on the context it would put
        // the context, and with it the rest of the page and the job, into an error for good.
        if (!Invertible(t)) return Ok;
        // Vector targets with a clip branch off here. The code below may therefore treat a clipped
        // target as an image surface and ask for its width and height.
        if (!clip.IsInfinite() && KeepsVectors()) return DrawOnVectors(clip, t, paint);
        cairo_save(cr);
        ApplyModes(cr);
        cairo_surface_t* mask = nullptr;
        if (!clip.IsInfinite()) {
            cairo_surface_t* surface = cairo_get_target(cr);
            // The clip is held in the device space of this Graphics, before the base matrix.
            // Passing `base` brings it to the surface's own pixels, so mask and surface match one
            // to one.
            mask = clip.Mask(cairo_image_surface_get_width(surface),
                             cairo_image_surface_get_height(surface), base);
            // With a clip the drawing goes to a temporary group first and then reaches the surface
            // through the mask. The mask is built before the group is pushed, while
            // cairo_get_target and the sizes refer to the real surface.
            cairo_push_group(cr);
        }
        cairo_set_matrix(cr, &t);
        paint(cr);
        if (mask != nullptr) {
            cairo_pop_group_to_source(cr);
            // The mask is in surface pixels, so it is applied under the identity. The group,
            // already set as source, keeps its place, because cairo fixes a source to the matrix
            // in force when it is set.
            cairo_identity_matrix(cr);
            cairo_mask_surface(cr, mask, 0, 0);
            cairo_surface_destroy(mask);
        }
        // Undoes whatever the paint function did to the matrix, clip, source or operator, so
        // drawings do not affect one another.
        cairo_restore(cr);
        return Ok;
    }

    // On a vector target the clip is the target's own, so shapes and text stay shapes and text.
    // A clip cairo cannot take is a coverage mask at the target's resolution, made only over
    // what the drawing covers.
    template <typename Paint>
    Status DrawOnVectors(const RegionData& clip, const cairo_matrix_t& t, Paint paint)
    {
        cairo_save(cr);
        ApplyModes(cr);
        if (clip.IsClipPath()) {
            // The clip has to be laid down under `base` before the drawing's transform is set, as
            // ClipTo replaces the context's matrix.
            clip.ClipTo(cr, base);
            cairo_set_matrix(cr, &t);
            paint(cr);
            cairo_restore(cr);
            return Ok;
        }
        // The drawing recorded (still vectors) in the context's unscaled space, to learn where
        // its ink lies.
        cairo_surface_t* target = cairo_get_target(cr);
        // No extents are given, so the recording is unbounded and the ink is measured wherever it
        // falls.
        cairo_surface_t* drawing =
            cairo_recording_surface_create(cairo_surface_get_content(target), nullptr);
        cairo_t* rc = cairo_create(drawing);
        ApplyModes(rc);
        cairo_set_matrix(rc, &t);
        // The paint function receives the recording's context here, not `cr`. Such functions must
        // draw on the context they are handed and not on the member.
        paint(rc);
        cairo_destroy(rc);
        double x, y, w, h;
        cairo_recording_surface_ink_extents(drawing, &x, &y, &w, &h);
        double cx1, cy1, cx2, cy2;
        // Under the identity the clip extents come out in the same unscaled space as the ink
        // extents.
        cairo_identity_matrix(cr);
        cairo_clip_extents(cr, &cx1, &cy1, &cx2, &cy2);
        const RectF b = clip.Bounds();
        double bx1 = b.X, by1 = b.Y, bx2 = b.X + b.Width, by2 = b.Y + b.Height;
        // The base matrix may flip an axis, which exchanges the corners; the min and max below put
        // them in order again.
        cairo_matrix_transform_point(&base, &bx1, &by1);
        cairo_matrix_transform_point(&base, &bx2, &by2);
        // The mask covers the overlap of three boxes: the ink, the context's own clip and the
        // region's bounds. If they do not overlap, nothing is drawn and no mask is allocated.
        const double x1 = std::max({x, cx1, std::min(bx1, bx2)});
        const double y1 = std::max({y, cy1, std::min(by1, by2)});
        const double x2 = std::min({x + w, cx2, std::max(bx1, bx2)});
        const double y2 = std::min({y + h, cy2, std::max(by1, by2)});
        if (x2 > x1 && y2 > y1) {
            // Rounds outwards to whole pixels: from 10.3 to 20.2 gives left 10 and width 21 - 10 =
            // 11, so partly covered edge pixels are included.
            const int left = static_cast<int>(std::floor(x1)),
                      top = static_cast<int>(std::floor(y1));
            const int width = static_cast<int>(std::ceil(x2)) - left;
            const int height = static_cast<int>(std::ceil(y2)) - top;
            // Moves the region so that device pixel (left, top) becomes pixel (0, 0) of the
            // smaller mask. Placing the mask at (left, top) below cancels the shift.
            cairo_matrix_t shifted = base;
            shifted.x0 -= left;
            shifted.y0 -= top;
            cairo_surface_t* mask = clip.Mask(width, height, shifted);
            // The recording is replayed as the source, so the drawing itself is not turned into
            // pixels here; just the coverage is.
            cairo_set_source_surface(cr, drawing, 0, 0);
            cairo_mask_surface(cr, mask, left, top);
            cairo_surface_destroy(mask);
        }
        cairo_surface_destroy(drawing);
        cairo_restore(cr);
        return Ok;
    }

    // Must be called inside the paint function, once the drawing's matrix is set, because a
    // gradient is fixed to the matrix current at that time.
    void SetBrush(cairo_t* c, const Brush* brush)
    {
        if (const auto* gradient = dynamic_cast<const LinearGradientBrush*>(brush)) {
            RectF r;
            Color colors[2];
            gradient->GetRectangle(&r);
            gradient->GetLinearColors(colors);
            const bool vertical = gradient->GetMode() == LinearGradientModeVertical;
            // In world units: the pattern is set after the drawing's transform.
            cairo_pattern_t* p = vertical ? cairo_pattern_create_linear(0, r.Y, 0, r.Y + r.Height)
                                          : cairo_pattern_create_linear(r.X, 0, r.X + r.Width, 0);
            // The stops sit at 0 and 1, the two edges of the rectangle. For a horizontal gradient
            // with X = 10 and Width = 20 they fall at x = 10 and x = 30; when tiled, x = 40 is
            // half way through the second repeat.
            for (int i = 0; i < 2; ++i)
                cairo_pattern_add_color_stop_rgba(
                    p, i, colors[i].GetR() / 255.0, colors[i].GetG() / 255.0,
                    colors[i].GetB() / 255.0, colors[i].GetA() / 255.0);
            cairo_pattern_set_extend(p, gradient->GetWrapMode() == WrapModeTile
                                            ? CAIRO_EXTEND_REPEAT
                                            : CAIRO_EXTEND_PAD);
            cairo_set_source(c, p);
            // The context took its own reference when the source was set, so this one can be
            // dropped.
            cairo_pattern_destroy(p);
            return;
        }
        // A brush that is neither a gradient nor solid paints with a default-constructed colour.
        Color color;
        if (const auto* solid = dynamic_cast<const SolidBrush*>(brush)) solid->GetColor(&color);
        cairo_set_source_rgba(c, color.GetR() / 255.0, color.GetG() / 255.0, color.GetB() / 255.0,
                              color.GetA() / 255.0);
    }
};

Graphics::Graphics(HDC hdc) : m_data(std::make_unique<GraphicsData>())
{
    cairo_t* cr = ui_internal::ContextOfDC(hdc);
    // Failure leaves the context null and the reason in m_lastStatus. The object remains usable in
    // the sense that its drawing calls return errors.
    if (cr == nullptr) {
        m_lastStatus = InvalidParameter;
        return;
    }
    // The context is shared with the DC. Taking a reference lets the destructor drop it without
    // ending the DC's own use.
    m_data->cr = cairo_reference(cr);
    m_data->dc = hdc;
    // Whatever origin or scale the DC already has is kept, and Draw appends it after the world and
    // page transforms.
    cairo_get_matrix(cr, &m_data->base);
}

Graphics::Graphics(Image* image) : m_data(std::make_unique<GraphicsData>())
{
    auto* s = image != nullptr ? static_cast<cairo_surface_t*>(image->GetNativeSurface()) : nullptr;
    if (s == nullptr) {
        m_lastStatus = InvalidParameter;
        return;
    }
    // Here the context belongs to this Graphics alone. Its drawing goes to the image's surface and
    // is stored back into the image's own pixels when the Graphics is destroyed.
    m_data->cr = cairo_create(s);
    cairo_matrix_init_identity(&m_data->base);
    m_data->target = image;
    m_data->dpiX = image->GetHorizontalResolution();
    m_data->dpiY = image->GetVerticalResolution();
}

Graphics::~Graphics() = default;

Graphics* Graphics::FromHDC(HDC hdc)
{
    // The result is null just when memory runs out. A bad DC still gives an object, with the error
    // waiting in GetLastStatus.
    return new (std::nothrow) Graphics(hdc);
}

Graphics* Graphics::FromImage(Image* image)
{
    return new (std::nothrow) Graphics(image);
}

Status Graphics::GetLastStatus()
{
    // Reading the status clears it, so a second call returns Ok unless something failed in
    // between.
    Status s = m_lastStatus;
    m_lastStatus = Ok;
    return s;
}

HDC Graphics::GetHDC()
{
    if (m_data->cr == nullptr) {
        m_lastStatus = InvalidParameter;
        return nullptr;
    }
    cairo_t* cr = m_data->cr;
    // Pending cairo drawing has to reach the surface before the new DC draws on the same pixels.
    // ReleaseHDC does the counterpart and tells cairo that the pixels changed.
    cairo_surface_flush(cairo_get_target(cr));
    // The context's own clip (a window DC's), in surface pixels.
    double x1, y1, x2, y2;
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    cairo_restore(cr);
    const double ox = m_data->base.x0, oy = m_data->base.y0;
    const Region& clip = m_data->state.clip;
    // The state's clip narrows the context's own, as a bounding box moved by the base origin. The
    // DC is thus limited to a rectangle even when the clip has another shape.
    if (!clip.m_data->IsInfinite()) {
        RectF b = clip.m_data->Bounds();
        x1 = std::max(x1, ox + b.X);
        y1 = std::max(y1, oy + b.Y);
        x2 = std::min(x2, ox + b.X + b.Width);
        y2 = std::min(y2, oy + b.Y + b.Height);
    }
    // Rounds outwards so that partly covered pixels stay inside the DC's clip.
    RECT rc{static_cast<LONG>(std::floor(x1)), static_cast<LONG>(std::floor(y1)),
            static_cast<LONG>(std::ceil(x2)), static_cast<LONG>(std::ceil(y2))};
    // Clips that do not meet leave right below left; the rectangle is collapsed to an empty one
    // instead of being passed on inverted.
    if (rc.right < rc.left) rc.right = rc.left;
    if (rc.bottom < rc.top) rc.bottom = rc.top;
    return ui_internal::CreateDCOnSurface(cairo_get_target(cr), static_cast<int>(std::lround(ox)),
                                          static_cast<int>(std::lround(oy)), rc, nullptr);
}

void Graphics::ReleaseHDC(HDC hdc)
{
    ui_internal::ReleaseWindowDC(hdc);
    // Without this cairo could go on using cached contents and miss what was drawn through the DC.
    if (m_data->cr != nullptr) cairo_surface_mark_dirty(cairo_get_target(m_data->cr));
}

HRGN Region::GetHRGN(const Graphics* g) const
{
    // An infinite region has no finite handle form, so null here means no limit and not a failure.
    if (m_data->IsInfinite()) return nullptr;
    // Works on a copy, so converting to device space leaves this region as it was.
    Region r(*this);
    if (g != nullptr) {
        Matrix device = FromCairo(g->m_data->Device(false));
        r.Transform(&device);
    }
    RectF b = r.m_data->Bounds();
    // The handle describes the bounding rectangle, rounded outwards: X = 1.2 with Width = 3.1 ends
    // at 4.3 and gives 1 to 5.
    return CreateRectRgn(static_cast<int>(std::floor(b.X)), static_cast<int>(std::floor(b.Y)),
                         static_cast<int>(std::ceil(b.X + b.Width)),
                         static_cast<int>(std::ceil(b.Y + b.Height)));
}

Status Graphics::SetPageUnit(Unit unit)
{
    // The world unit is not a page unit, and values past millimetres are unknown. Either way the
    // current unit stays.
    if (unit == UnitWorld || unit > UnitMillimeter) return m_lastStatus = InvalidParameter;
    m_data->state.pageUnit = unit;
    return Ok;
}
Status Graphics::SetPageScale(REAL scale)
{
    // Written as a negated comparison so that NaN is refused along with zero and negative scales.
    if (!(scale > 0)) return m_lastStatus = InvalidParameter;
    m_data->state.pageScale = scale;
    return Ok;
}
Unit Graphics::GetPageUnit() const
{
    return m_data->state.pageUnit;
}
REAL Graphics::GetPageScale() const
{
    return m_data->state.pageScale;
}
REAL Graphics::GetDpiX() const
{
    return m_data->dpiX;
}
REAL Graphics::GetDpiY() const
{
    return m_data->dpiY;
}
Status Graphics::SetCompositingMode(CompositingMode mode)
{
    m_data->state.compositing = mode;
    return Ok;
}
Status Graphics::SetCompositingQuality(CompositingQuality quality)
{
    if (quality < CompositingQualityDefault || quality > CompositingQualityAssumeLinear)
        return m_lastStatus = InvalidParameter;
    return Ok;
}
Status Graphics::SetInterpolationMode(InterpolationMode mode)
{
    m_data->state.interpolation = mode;
    return Ok;
}
Status Graphics::SetSmoothingMode(SmoothingMode mode)
{
    m_data->state.smoothing = mode;
    return Ok;
}
Status Graphics::SetPixelOffsetMode(PixelOffsetMode mode)
{
    m_data->state.pixelOffset = mode;
    return Ok;
}
Status Graphics::SetTransform(const Matrix* matrix)
{
    if (matrix == nullptr) return m_lastStatus = InvalidParameter;
    // Affects later drawing and later SetClip calls. The clip already set is stored in device
    // space and does not move with it.
    m_data->state.world = *matrix;
    return Ok;
}
Status Graphics::GetTransform(Matrix* matrix) const
{
    if (matrix == nullptr) return InvalidParameter;
    *matrix = m_data->state.world;
    return Ok;
}
Status Graphics::ResetTransform()
{
    m_data->state.world = Matrix();
    return Ok;
}
Status Graphics::MultiplyTransform(const Matrix* matrix, MatrixOrder order)
{
    return m_data->state.world.Multiply(matrix, order);
}
Status Graphics::TranslateTransform(REAL dx, REAL dy, MatrixOrder order)
{
    return m_data->state.world.Translate(dx, dy, order);
}
Status Graphics::ScaleTransform(REAL sx, REAL sy, MatrixOrder order)
{
    return m_data->state.world.Scale(sx, sy, order);
}
Status Graphics::RotateTransform(REAL angle, MatrixOrder order)
{
    return m_data->state.world.Rotate(angle, order);
}

Status Graphics::SetClip(const Region* region, CombineMode mode)
{
    if (region == nullptr) return m_lastStatus = InvalidParameter;
    Region device(*region);
    // Device space: the pixel grid, so whole-pixel rectangles clip whole pixels.
    const cairo_matrix_t t = m_data->Device(false);
    Matrix m = FromCairo(t);
    // The region is fixed in device space with the transform in force now. An infinite region is
    // left alone, as a transform means nothing to it.
    if (!device.IsInfinite(this)) device.Transform(&m);
    Region& clip = m_data->state.clip;
    // Intersecting with an infinite clip gives the new region itself. Assigning it keeps the list
    // short and also accepts regions of several shapes that Combine would refuse.
    if (mode == CombineModeReplace || (mode == CombineModeIntersect && clip.IsInfinite(this))) {
        clip = device;
        return Ok;
    }
    return m_lastStatus = clip.Combine(&device, mode);
}

Status Graphics::SetClip(const RectF& rect, CombineMode mode)
{
    Region r(rect);
    return SetClip(&r, mode);
}

Status Graphics::SetClip(const GraphicsPath* path, CombineMode mode)
{
    if (path == nullptr) return m_lastStatus = InvalidParameter;
    Region r(path);
    return SetClip(&r, mode);
}

Status Graphics::IntersectClip(const RectF& rect)
{
    return SetClip(rect, CombineModeIntersect);
}

Status Graphics::ResetClip()
{
    m_data->state.clip.MakeInfinite();
    return Ok;
}

Status Graphics::GetClip(Region* region) const
{
    if (region == nullptr) return InvalidParameter;
    *region = m_data->state.clip;
    if (region->IsInfinite(this)) return Ok;
    // Undoes the conversion made in SetClip, but with the present transform. A clip of 0 to 10 set
    // under a scale of 2 is stored as 0 to 20 and read back as 0 to 10 while that scale is in
    // force.
    Matrix back = FromCairo(m_data->Device(false));
    if (back.Invert() != Ok) return InvalidParameter;
    return region->Transform(&back);
}

Status Graphics::GetClipBounds(RectF* rect) const
{
    Region r;
    Status s = GetClip(&r);
    // The bounds are in world units, since GetClip has already mapped the region back.
    return s != Ok ? s : r.GetBounds(rect, this);
}

BOOL Graphics::IsClipEmpty() const
{
    return m_data->state.clip.IsEmpty(this);
}

GraphicsState Graphics::Save()
{
    // Identifiers start at 1 and grow by one with each save, so a later save has a higher number.
    const GraphicsState id = m_data->nextState++;
    m_data->saved.emplace_back(id, m_data->state);
    return id;
}

Status Graphics::Restore(GraphicsState state)
{
    auto& saved = m_data->saved;
    for (size_t i = saved.size(); i-- > 0;) {
        if (saved[i].first != state) continue;
        m_data->state = saved[i].second;
        // Drops the restored state and those saved after it. With 1, 2 and 3 saved, restoring 2
        // leaves just 1, and a later attempt to restore 3 has no effect.
        saved.resize(i);
        return Ok;
    }
    return Ok; // an unknown state changes nothing
}

Status Graphics::Clear(const Color& color)
{
    return m_lastStatus = m_data->Draw(false, [&color](cairo_t* cr) {
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr, color.GetR() / 255.0, color.GetG() / 255.0, color.GetB() / 255.0,
                              color.GetA() / 255.0);
        cairo_paint(cr);
    });
}

Status Graphics::FillPath(const Brush* brush, const GraphicsPath* path)
{
    if (brush == nullptr || path == nullptr) return m_lastStatus = InvalidParameter;
    return m_lastStatus = m_data->Draw(true, [&](cairo_t* cr) {
        // The brush is set here, after Draw has put the world transform on the context, so a
        // gradient's rectangle is read in world units.
        m_data->SetBrush(cr, brush);
        PaintPathArea(cr, *path, true);
    });
}

Status Graphics::DrawPath(const Pen* pen, const GraphicsPath* path)
{
    if (pen == nullptr || path == nullptr) return m_lastStatus = InvalidParameter;
    return m_lastStatus = m_data->Draw(true, [&](cairo_t* cr) {
        if (path->m_widen) {
            cairo_matrix_t t = ToCairo(path->m_widenTransform);
            cairo_transform(cr, &t);
        }
        // The points go in before the pen is applied: a pixel pen resets the matrix to identity,
        // and points added after that would lose the world transform.
        AddToCairo(cr, *path);
        StrokeWith(cr, *pen);
    });
}

Status Graphics::FillPolygon(const Brush* brush, const PointF* points, INT count, FillMode mode)
{
    // A count of zero with a valid pointer is accepted and fills nothing, but a null pointer is
    // refused even then.
    if (points == nullptr || count < 0) return m_lastStatus = InvalidParameter;
    GraphicsPath path(mode);
    for (INT i = 0; i < count; ++i) {
        path.points.push_back(points[i]);
        path.types.push_back(i == 0 ? PathPointTypeStart : PathPointTypeLine);
    }
    path.CloseFigure();
    return FillPath(brush, &path);
}

Status Graphics::FillRectangle(const Brush* brush, REAL x, REAL y, REAL width, REAL height)
{
    GraphicsPath path;
    path.AddRectangle(RectF{x, y, width, height});
    return FillPath(brush, &path);
}

Status Graphics::FillRectangle(const Brush* brush, const RectF& rect)
{
    return FillRectangle(brush, rect.X, rect.Y, rect.Width, rect.Height);
}

Status Graphics::FillEllipse(const Brush* brush, REAL x, REAL y, REAL width, REAL height)
{
    if (brush == nullptr) return m_lastStatus = InvalidParameter;
    return m_lastStatus = m_data->Draw(true, [&](cairo_t* cr) {
        m_data->SetBrush(cr, brush);
        cairo_save(cr);
        // Builds the ellipse as a unit circle moved and stretched into the box. For x = 10 and
        // width = 20 the centre is at 20 and the radius is 10.
        cairo_translate(cr, x + width / 2, y + height / 2);
        cairo_scale(cr, width / 2, height / 2);
        cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
        // Brings back the world matrix but keeps the path, which cairo does not include in its
        // saved state, so the fill still sees the ellipse.
        cairo_restore(cr);
        cairo_fill(cr);
    });
}

Status Graphics::SetTextRenderingHint(TextRenderingHint mode)
{
    if (mode < TextRenderingHintSystemDefault || mode > TextRenderingHintClearTypeGridFit)
        return m_lastStatus = InvalidParameter;
    m_data->state.textHint = mode;
    return Ok;
}

TextRenderingHint Graphics::GetTextRenderingHint() const
{
    return m_data->state.textHint;
}

REAL Graphics::WorldUnitPixels() const
{
    // Size of one world unit in pixels from the page unit, page scale and vertical resolution; the
    // world transform is left out. For points at 96 dpi and scale 1 it is 1.333.
    return static_cast<REAL>(m_data->UnitScale(m_data->dpiY) * m_data->state.pageScale);
}

// Glyphs sit on the pixel grid by their edges, as a rasteriser places them, not by pixel centres
// as shapes do; only the single-bit hints turn smoothing off.
Status Graphics::FillText(const Brush* brush, const GraphicsPath* glyphs)
{
    if (brush == nullptr || glyphs == nullptr) return m_lastStatus = InvalidParameter;
    const TextRenderingHint hint = m_data->state.textHint;
    return m_lastStatus = m_data->Draw(false, [&](cairo_t* cr) {
        // Overrides the antialiasing that Draw took from the smoothing mode, so text follows its
        // own hint.
        cairo_set_antialias(cr, hint == TextRenderingHintSingleBitPerPixel ||
                                        hint == TextRenderingHintSingleBitPerPixelGridFit
                                    ? CAIRO_ANTIALIAS_NONE
                                    : CAIRO_ANTIALIAS_GRAY);
        m_data->SetBrush(cr, brush);
        PaintPathArea(cr, *glyphs, true);
    });
}

BOOL Graphics::KeepsGlyphs() const
{
    return m_data->KeepsVectors();
}

namespace {

// Writes one to four bytes according to the size of the code point: U+20AC becomes E2 82 AC.
// Invalid values are not checked for here; the caller passes each character through
// IsTextCharacter first.
void AppendUtf8(char32_t c, std::string* out)
{
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// A character a text cluster may carry: no NUL, surrogate, non-character or replacement mark
// (which would be extracted as text nobody wrote).
bool IsTextCharacter(UINT c)
{
    // The mask 0xFFFFF800 matches D800 to DFFF in one test. The last term catches the two final
    // code points of each plane, such as U+FFFE and U+1FFFF.
    return c != 0 && c < 0x110000 && (c & 0xFFFFF800u) != 0xD800 && c != 0xFFFD &&
           (c & 0xFFFE) != 0xFFFE;
}

} // namespace

Status Graphics::DrawGlyphRun(const GlyphRun& run, const Brush* brush)
{
    if (brush == nullptr || run.count < 0 || run.program == nullptr ||
        (run.count > 0 && (run.glyphs == nullptr || run.origins == nullptr)))
        return m_lastStatus = InvalidParameter;
    // On pixel targets the run is declined with NotImplemented and nothing is drawn, so a caller
    // can fill the glyph outlines with FillText instead.
    if (!m_data->KeepsVectors()) return m_lastStatus = NotImplemented;
    if (run.count == 0) return Ok;
    // cairo's glyph space has y down.
    cairo_matrix_t em = ToCairo(run.em);
    // The offset is dropped because the run's origins place the glyphs. Negating the y column
    // turns y-up glyph units into cairo's y-down ones: an em matrix with 12 and -12 on its
    // diagonal becomes a plain size of 12.
    em.x0 = em.y0 = 0;
    em.xy = -em.xy;
    em.yy = -em.yy;
    cairo_matrix_t inverse = em;
    // A matrix that flattens the glyphs cannot make a usable font, so it is refused before the
    // context is touched.
    if (cairo_matrix_invert(&inverse) != CAIRO_STATUS_SUCCESS)
        return m_lastStatus = InvalidParameter;
    cairo_font_face_t* face =
        SurfaceFontFace(cairo_get_target(m_data->cr), run.program, run.programSize, run.faceIndex);
    if (face == nullptr) return m_lastStatus = NotImplemented;
    const auto n = static_cast<size_t>(run.count);
    std::vector<cairo_glyph_t> glyphs(n);
    for (size_t i = 0; i < n; ++i)
        glyphs[i] = cairo_glyph_t{run.glyphs[i], run.origins[i].X, run.origins[i].Y};
    // One cluster per glyph, with the characters it stands for.
    std::string text;
    std::vector<cairo_text_cluster_t> clusters;
    // Text is optional. Without characters and counts the clusters stay empty and the glyphs are
    // drawn with no text attached.
    if (run.chars != nullptr && run.charCounts != nullptr) {
        clusters.resize(n);
        const UINT* c = run.chars;
        for (size_t i = 0; i < n; ++i) {
            const size_t before = text.size();
            // `c` runs through one array shared by the glyphs and advances past rejected
            // characters too, so it stays in step with the counts. Counts of {1, 2} give the first
            // glyph one character and the second the next two.
            for (INT k = 0; k < run.charCounts[i]; ++k, ++c)
                if (IsTextCharacter(*c)) AppendUtf8(*c, &text);
            // cairo requires the clusters to account for each byte of the text and each glyph, so
            // the byte count is measured after filtering. A glyph whose characters were dropped
            // gets a cluster of zero bytes.
            clusters[i] = cairo_text_cluster_t{static_cast<int>(text.size() - before), 1};
        }
    }
    // Set inside the paint function, because Draw's status does not tell whether the font could be
    // scaled.
    bool drawn = false;
    const Status s = m_data->Draw(false, [&](cairo_t* cr) {
        // A font cairo cannot scale would leave the context in error: it is tried first.
        cairo_matrix_t ctm;
        // The font is built for the matrix of the context passed in, which may be a recording's,
        // so the trial matches the conditions of the real drawing.
        cairo_get_matrix(cr, &ctm);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_get_font_options(cr, options);
        cairo_scaled_font_t* font = cairo_scaled_font_create(face, &em, &ctm, options);
        cairo_font_options_destroy(options);
        if (cairo_scaled_font_status(font) == CAIRO_STATUS_SUCCESS) {
            cairo_set_scaled_font(cr, font);
            m_data->SetBrush(cr, brush);
            // Falls back to plain glyphs when no character survived the filter, as clusters of
            // nothing but zero bytes would not describe any text.
            if (text.empty())
                cairo_show_glyphs(cr, glyphs.data(), static_cast<int>(n));
            else
                cairo_show_text_glyphs(cr, text.data(), static_cast<int>(text.size()),
                                       glyphs.data(), static_cast<int>(n), clusters.data(),
                                       static_cast<int>(n), cairo_text_cluster_flags_t{});
            drawn = true;
        }
        cairo_scaled_font_destroy(font);
    });
    if (s != Ok) return m_lastStatus = s;
    return drawn ? Ok : m_lastStatus = NotImplemented;
}

Status Graphics::DrawLine(const Pen* pen, REAL x1, REAL y1, REAL x2, REAL y2)
{
    GraphicsPath path;
    path.AddLine(x1, y1, x2, y2);
    return DrawPath(pen, &path);
}

Status Graphics::DrawImage(Image* image, INT x, INT y)
{
    if (image == nullptr) return m_lastStatus = InvalidParameter;
    // The image's pixel size is used as the destination size in world units, so the page unit and
    // the world transform still scale the result.
    return DrawImage(image, x, y, static_cast<INT>(image->GetWidth()),
                     static_cast<INT>(image->GetHeight()));
}

Status Graphics::DrawImage(Image* image, INT x, INT y, INT width, INT height)
{
    if (image == nullptr) return m_lastStatus = InvalidParameter;
    return DrawImage(image, Rect{x, y, width, height}, 0, 0, static_cast<INT>(image->GetWidth()),
                     static_cast<INT>(image->GetHeight()), UnitPixel);
}

Status Graphics::DrawImage(Image* image, const Rect& destRect, INT srcx, INT srcy, INT srcwidth,
                           INT srcheight, Unit srcUnit, const ImageAttributes* attributes,
                           void* callback, void* callbackData)
{
    const auto x = static_cast<REAL>(destRect.X), y = static_cast<REAL>(destRect.Y);
    const PointF points[3] = {{x, y},
                              {x + static_cast<REAL>(destRect.Width), y},
                              {x, y + static_cast<REAL>(destRect.Height)}};
    // An empty destination draws nothing, but the image is still decoded so that a damaged one
    // reports its error.
    if (destRect.Width <= 0 || destRect.Height <= 0) {
        if (image == nullptr) return m_lastStatus = InvalidParameter;
        Status decoded = image->Data().EnsurePixels();
        return m_lastStatus = decoded;
    }
    return DrawImage(image, points, 3, static_cast<REAL>(srcx), static_cast<REAL>(srcy),
                     static_cast<REAL>(srcwidth), static_cast<REAL>(srcheight), srcUnit, attributes,
                     callback, callbackData);
}

Status Graphics::DrawImage(Image* image, const PointF* destPoints, INT count, REAL srcx, REAL srcy,
                           REAL srcwidth, REAL srcheight, Unit srcUnit,
                           const ImageAttributes* attributes, void* /*callback*/,
                           void* /*callbackData*/)
{
    // Three points define the parallelogram: top left, top right and bottom left. The source
    // rectangle is accepted in pixels only.
    if (m_data->cr == nullptr || image == nullptr || destPoints == nullptr || count != 3 ||
        srcUnit != UnitPixel)
        return m_lastStatus = InvalidParameter;
    Status why = Ok;
    cairo_surface_t* s = PixelsOf(image, &why);
    if (s == nullptr) return m_lastStatus = why;
    // Placement divides by the source size, so an empty or NaN size stops here; it counts as
    // success with nothing drawn.
    if (!(srcwidth > 0) || !(srcheight > 0)) return m_lastStatus = Ok;
    const InterpolationMode mode = m_data->state.interpolation;
    const REAL alpha = attributes != nullptr ? attributes->alpha : 1.0f;
    const WrapMode wrap = attributes != nullptr ? attributes->wrap : WrapModeClamp;
    return m_lastStatus = m_data->Draw(false, [&](cairo_t* cr) {
        cairo_matrix_t place;
        if (!PlacementOnPoints(cr, destPoints, srcwidth, srcheight, place)) return;
        cairo_transform(cr, &place);
        // Applied before the placement: source pixel (srcx, srcy) moves to the origin and from
        // there to the first point. With srcx = 10, a scale of 2 and a first point at 100, source
        // x = 20 lands at (20 - 10) * 2 + 100 = 120.
        cairo_translate(cr, -srcx, -srcy);
        cairo_set_source_surface(cr, s, 0, 0);
        cairo_pattern_t* p = cairo_get_source(cr);
        // Tiling repeats the image across a source rectangle larger than itself. The extend mode
        // and filter are set on the context's source pattern, so they must follow
        // cairo_set_source_surface.
        cairo_pattern_set_extend(p, wrap == WrapModeTile ? CAIRO_EXTEND_REPEAT
                                                         : ui_internal::PictureEdges(cr));
        cairo_pattern_set_filter(p, mode == InterpolationModeNearestNeighbor ? CAIRO_FILTER_NEAREST
                                    : (mode == InterpolationModeHighQuality ||
                                       mode == InterpolationModeHighQualityBicubic ||
                                       mode == InterpolationModeHighQualityBilinear)
                                        ? CAIRO_FILTER_BEST
                                        : CAIRO_FILTER_GOOD);
        // Clamped, the image has nothing outside its own bounds: a source rectangle reaching past
        // them leaves that part of the destination as it was (a pad above only keeps the filter
        // from fading the image's own edge pixels).
        REAL x0 = srcx, y0 = srcy, x1 = srcx + srcwidth, y1 = srcy + srcheight;
        // The mapping is not changed by this trimming. For an image 10 wide, a source from -5 to
        // 15 is cut to 0 to 10, which lands in the middle half of the destination.
        if (wrap != WrapModeTile) {
            x0 = std::max(x0, 0.0f);
            y0 = std::max(y0, 0.0f);
            x1 = std::min(x1, static_cast<REAL>(image->GetWidth()));
            y1 = std::min(y1, static_cast<REAL>(image->GetHeight()));
            if (x1 <= x0 || y1 <= y0) return;
        }
        cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
        // The rectangle is clipped and not filled, because opacity is available through
        // cairo_paint_with_alpha. Draw's restore removes the clip afterwards.
        cairo_clip(cr);
        cairo_paint_with_alpha(cr, alpha);
    });
}

// Uses the alpha of the image as coverage and the brush as the paint, so the stencil's own colours
// do not show.
Status Graphics::FillStencil(Image* stencil, const PointF* destPoints, INT count,
                             const Brush* brush)
{
    if (m_data->cr == nullptr || stencil == nullptr || destPoints == nullptr || count != 3 ||
        brush == nullptr)
        return m_lastStatus = InvalidParameter;
    Status why = Ok;
    cairo_surface_t* s = PixelsOf(stencil, &why);
    if (s == nullptr) return m_lastStatus = why;
    const auto w = static_cast<REAL>(stencil->GetWidth()),
               h = static_cast<REAL>(stencil->GetHeight());
    if (!(w > 0) || !(h > 0)) return m_lastStatus = Ok;
    const InterpolationMode mode = m_data->state.interpolation;
    return m_lastStatus = m_data->Draw(false, [&](cairo_t* cr) {
        cairo_matrix_t place;
        if (!PlacementOnPoints(cr, destPoints, w, h, place)) return;
        // The brush comes before the placement transform, so a gradient is measured in world units
        // and not in the stencil's pixels.
        m_data->SetBrush(cr, brush);
        cairo_transform(cr, &place);
        // Under the placement one unit is one stencil pixel, so this rectangle confines the
        // filter's soft edges to the image's parallelogram.
        cairo_rectangle(cr, 0, 0, w, h);
        cairo_clip(cr);
        cairo_pattern_t* p = cairo_pattern_create_for_surface(s);
        cairo_pattern_set_filter(p, mode == InterpolationModeNearestNeighbor ? CAIRO_FILTER_NEAREST
                                                                             : CAIRO_FILTER_GOOD);
        cairo_mask(cr, p);
        cairo_pattern_destroy(p);
    });
}

namespace {

// Luminosity masks are gathered as pixels at this resolution: the page keeps the group drawn
// through them as vectors.
constexpr double kMaskPixelsPerInch = 150.0;

// The table follows the order of the GroupBlendMode values, so the two must change together. A
// value past the end gives normal blending, and so does a negative one, which becomes very large
// in the cast.
cairo_operator_t OperatorOf(GroupBlendMode mode)
{
    static const cairo_operator_t kOperators[] = {
        CAIRO_OPERATOR_OVER,          CAIRO_OPERATOR_MULTIPLY,       CAIRO_OPERATOR_SCREEN,
        CAIRO_OPERATOR_OVERLAY,       CAIRO_OPERATOR_DARKEN,         CAIRO_OPERATOR_LIGHTEN,
        CAIRO_OPERATOR_COLOR_DODGE,   CAIRO_OPERATOR_COLOR_BURN,     CAIRO_OPERATOR_HARD_LIGHT,
        CAIRO_OPERATOR_SOFT_LIGHT,    CAIRO_OPERATOR_DIFFERENCE,     CAIRO_OPERATOR_EXCLUSION,
        CAIRO_OPERATOR_HSL_HUE,       CAIRO_OPERATOR_HSL_SATURATION, CAIRO_OPERATOR_HSL_COLOR,
        CAIRO_OPERATOR_HSL_LUMINOSITY};
    const auto i = static_cast<size_t>(mode);
    return i < std::size(kOperators) ? kOperators[i] : CAIRO_OPERATOR_OVER;
}

// The group's luminosity as alpha, gathered over the device rectangle (x1, y1)-(x2, y2) at
// `scale` pixels a device unit and kept only where it is not nothing, as a pattern in device
// space; null when it cannot be made.
cairo_pattern_t* LuminosityMask(cairo_pattern_t* group, double x1, double y1, double x2, double y2,
                                double scale)
{
    // Rounded up and at least one pixel: 100 units at 150 / 72 = 2.083 pixels a unit give 208.3,
    // hence 209.
    const int width = std::max(1, static_cast<int>(std::ceil((x2 - x1) * scale)));
    const int height = std::max(1, static_cast<int>(std::ceil((y2 - y1) * scale)));
    cairo_surface_t* colour = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* c = cairo_create(colour);
    // Together these map device point (x1, y1) to pixel (0, 0) and then enlarge by `scale`. The
    // group is already in device space, so no other transform is needed.
    cairo_scale(c, scale, scale);
    cairo_translate(c, -x1, -y1);
    cairo_set_source(c, group);
    cairo_paint(c);
    // A failure to create the surface shows up in the context's status as well, so this one test
    // covers allocation and painting, before the pixel data is read.
    const bool drawn = cairo_status(c) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(c);
    if (!drawn) {
        cairo_surface_destroy(colour);
        return nullptr;
    }
    cairo_surface_flush(colour);
    // Premultiplied: the luminosity comes out scaled by the pixel's coverage, and a black
    // backdrop is no different from none.
    std::vector<unsigned char> lum(static_cast<size_t>(width) * height);
    // The box starts inside out and each pixel that is not zero widens it. If none is found, right
    // stays at 0 and the mask becomes a fully transparent pattern.
    int left = width, top = height, right = 0, bottom = 0;
    const unsigned char* from = cairo_image_surface_get_data(colour);
    const int fromStride = cairo_image_surface_get_stride(colour);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(from + y * fromStride);
        for (int x = 0; x < width; ++x) {
            // ARGB32 pixels are 32-bit values in native byte order with alpha on top, so red,
            // green and blue are found by shifting on any machine.
            const uint32_t p = row[x];
            const double l =
                ((p >> 16) & 0xFF) * 0.3 + ((p >> 8) & 0xFF) * 0.59 + (p & 0xFF) * 0.11;
            // Truncated to a whole number: opaque pure green gives 255 * 0.59 = 150.45, stored as
            // 150.
            const auto v = static_cast<unsigned char>(std::clamp(l, 0.0, 255.0));
            lum[static_cast<size_t>(y) * width + x] = v;
            if (v == 0) continue;
            left = std::min(left, x);
            top = std::min(top, y);
            right = std::max(right, x + 1);
            bottom = std::max(bottom, y + 1);
        }
    }
    cairo_surface_destroy(colour);
    if (right <= left || bottom <= top) return cairo_pattern_create_rgba(0, 0, 0, 0);
    cairo_surface_t* alpha =
        cairo_image_surface_create(CAIRO_FORMAT_A8, right - left, bottom - top);
    if (cairo_surface_status(alpha) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(alpha);
        return nullptr;
    }
    cairo_surface_flush(alpha);
    unsigned char* to = cairo_image_surface_get_data(alpha);
    const int toStride = cairo_image_surface_get_stride(alpha);
    // Copies row by row because cairo pads its rows: the stride of the A8 surface may be larger
    // than the width of the kept box.
    for (int y = top; y < bottom; ++y)
        std::copy_n(lum.begin() + static_cast<ptrdiff_t>(y) * width + left, right - left,
                    to + static_cast<ptrdiff_t>(y - top) * toStride);
    cairo_surface_mark_dirty(alpha);
    // The pattern holds its own reference to the surface, so the local one is released right
    // after.
    cairo_pattern_t* mask = cairo_pattern_create_for_surface(alpha);
    cairo_surface_destroy(alpha);
    // From the device to the kept pixels.
    cairo_matrix_t m;
    // Pattern matrices go from device to pattern space, and the call made last acts first. With x1
    // = 100, scale 2 and left = 6, device x = 110 becomes 10, then 20, then 14. Outside the kept
    // pixels a surface pattern is transparent by default, so cropping loses nothing.
    cairo_matrix_init_translate(&m, -left, -top);
    cairo_matrix_scale(&m, scale, scale);
    cairo_matrix_translate(&m, -x1, -y1);
    cairo_pattern_set_matrix(mask, &m);
    cairo_pattern_set_filter(mask, CAIRO_FILTER_GOOD);
    return mask;
}

// The group last pushed on the context, in device space.
cairo_pattern_t* PopGroup(cairo_t* cr)
{
    // cairo ties the popped pattern to the matrix current at this moment. Resetting it to identity
    // lets the group be painted later under the identity, whatever the matrix is by then. The
    // caller owns the pattern.
    cairo_pattern_t* group = cairo_pop_group(cr);
    cairo_matrix_t identity;
    cairo_matrix_init_identity(&identity);
    cairo_pattern_set_matrix(group, &identity);
    return group;
}

} // namespace

Status Graphics::BeginGroup()
{
    cairo_t* cr = m_data->cr;
    if (cr == nullptr) return m_lastStatus = InvalidParameter;
    // Groups are offered for vector targets; on pixel targets the call changes nothing.
    if (!m_data->KeepsVectors()) return m_lastStatus = NotImplemented;
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) return m_lastStatus = OutOfMemory;
    // The status is checked before and after, and the count rises just on success. Each counted
    // group therefore has a matching push for EndGroup, EndGroupAsMask or the destructor to pop.
    cairo_push_group(cr);
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) return m_lastStatus = OutOfMemory;
    ++m_data->groups;
    return Ok;
}

namespace {

// Room for one more mask, made before anything changes: a failure leaves all as it was.
bool RoomForMask(std::vector<cairo_pattern_t*>& masks)
{
    try {
        // With the capacity in place, the push_back that follows cannot throw, so a pattern popped
        // or created in between is not lost.
        masks.reserve(masks.size() + 1);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace

Status Graphics::EndGroupAsMask(BOOL luminosity)
{
    cairo_t* cr = m_data->cr;
    if (cr == nullptr || m_data->groups == 0) return m_lastStatus = WrongState;
    if (!RoomForMask(m_data->masks)) return m_lastStatus = OutOfMemory;
    cairo_pattern_t* group = PopGroup(cr);
    --m_data->groups;
    // Without luminosity the group's own alpha is the mask, so the group is stored as it is, still
    // in vector form.
    if (!luminosity) {
        m_data->masks.push_back(group);
        return Ok;
    }
    // Only what the clip lets through is gathered.
    double x1, y1, x2, y2;
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    cairo_restore(cr);
    const RegionData& clip = *m_data->state.clip.m_data;
    if (!clip.IsInfinite()) {
        const RectF b = clip.Bounds();
        double bx1 = b.X, by1 = b.Y, bx2 = b.X + b.Width, by2 = b.Y + b.Height;
        // Clip bounds are in this Graphics's device space, so they pass through the base matrix
        // before being compared with the context's extents. The min and max allow for a flipped
        // axis.
        cairo_matrix_transform_point(&m_data->base, &bx1, &by1);
        cairo_matrix_transform_point(&m_data->base, &bx2, &by2);
        x1 = std::max(x1, std::min(bx1, bx2));
        y1 = std::max(y1, std::min(by1, by2));
        x2 = std::min(x2, std::max(bx1, bx2));
        y2 = std::min(y2, std::max(by1, by2));
    }
    // Device units are the DC's pixels; a target of its own, without a DC, is in points as
    // its device scale makes them.
    double perInch = m_data->dc != nullptr ? GetDeviceCaps(m_data->dc, LOGPIXELSX) : 0;
    if (perInch <= 0) {
        double unitX = 1, unitY = 1;
        cairo_surface_get_device_scale(cairo_get_target(cr), &unitX, &unitY);
        perInch = kPointsPerInch / unitX;
    }
    // On a DC of 600 pixels an inch the scale is 150 / 600 = 0.25, one mask pixel for four device
    // pixels a side.
    const double scale = kMaskPixelsPerInch / perInch;
    // With nothing left inside the clip, a transparent pattern is stored, so the EndGroup that
    // follows still finds its mask and draws nothing through it.
    cairo_pattern_t* mask = x2 > x1 && y2 > y1 && scale > 0
                                ? LuminosityMask(group, x1, y1, x2, y2, scale)
                                : cairo_pattern_create_rgba(0, 0, 0, 0);
    cairo_pattern_destroy(group);
    // The group has been popped by this point, so after a failure no mask is waiting and the group
    // is gone.
    if (mask == nullptr) return m_lastStatus = OutOfMemory;
    m_data->masks.push_back(mask);
    return Ok;
}

// Offers an image as the mask for a later EndGroup, its alpha giving the coverage. The position is
// fixed with the transform in force now, so later transform changes do not move it.
Status Graphics::SetGroupMask(Image* mask, const PointF* destPoints, INT count)
{
    if (m_data->cr == nullptr || mask == nullptr || destPoints == nullptr || count != 3)
        return m_lastStatus = InvalidParameter;
    if (!m_data->KeepsVectors()) return m_lastStatus = NotImplemented;
    if (!RoomForMask(m_data->masks)) return m_lastStatus = OutOfMemory;
    Status why = Ok;
    cairo_surface_t* s = PixelsOf(mask, &why);
    if (s == nullptr) return m_lastStatus = why;
    const auto w = static_cast<double>(mask->GetWidth()),
               h = static_cast<double>(mask->GetHeight());
    // From the picture's pixels to the device, and back for the pattern.
    cairo_matrix_t back =
        Then(OnPoints(destPoints, w, h), Then(m_data->Device(false), m_data->base));
    cairo_pattern_t* pattern = nullptr;
    // The size is tested first because OnPoints divides by it; the matrix is inverted just when
    // those divisions were meaningful.
    if (w > 0 && h > 0 && cairo_matrix_invert(&back) == CAIRO_STATUS_SUCCESS) {
        pattern = cairo_pattern_create_for_surface(s);
        cairo_pattern_set_matrix(pattern, &back);
        cairo_pattern_set_filter(pattern,
                                 m_data->state.interpolation == InterpolationModeNearestNeighbor
                                     ? CAIRO_FILTER_NEAREST
                                     : CAIRO_FILTER_GOOD);
    } else {
        pattern = cairo_pattern_create_rgba(0, 0, 0, 0); // a mask that covers nothing
    }
    if (cairo_pattern_status(pattern) != CAIRO_STATUS_SUCCESS) {
        cairo_pattern_destroy(pattern);
        return m_lastStatus = OutOfMemory;
    }
    m_data->masks.push_back(pattern);
    return Ok;
}

Status Graphics::EndGroup(REAL alpha, GroupBlendMode mode, BOOL masked)
{
    cairo_t* cr = m_data->cr;
    // Checked before anything is popped, so a call out of order leaves groups and masks as they
    // were.
    if (cr == nullptr || m_data->groups == 0 || (masked && m_data->masks.empty()))
        return m_lastStatus = WrongState;
    // The group is popped before Draw runs, so that the target is again the surface beneath and
    // the group is painted onto it.
    cairo_pattern_t* group = PopGroup(cr);
    --m_data->groups;
    cairo_pattern_t* mask = nullptr;
    if (masked) {
        mask = m_data->masks.back();
        m_data->masks.pop_back();
    }
    const cairo_operator_t op = OperatorOf(mode);
    Status s = m_data->Draw(false, [&](cairo_t* c) {
        // The group and its mask are both in device space already; the matrix set by Draw would
        // transform them a second time.
        cairo_identity_matrix(c);
        if (mask != nullptr && alpha < 1) {
            // Masked and faded: the masked group as one more group, faded as one.
            cairo_push_group(c);
            cairo_set_source(c, group);
            cairo_mask(c, mask);
            cairo_pop_group_to_source(c);
            // The blend operator is set after the inner group is closed, so blending happens once,
            // against the page, and not while mask and group are being joined.
            cairo_set_operator(c, op);
            cairo_paint_with_alpha(c, alpha);
            return;
        }
        cairo_set_operator(c, op);
        cairo_set_source(c, group);
        if (mask != nullptr)
            cairo_mask(c, mask);
        else
            cairo_paint_with_alpha(c, alpha);
    });
    // Released after Draw whether or not it called the paint function, since Draw returns early
    // for a transform it cannot use.
    cairo_pattern_destroy(group);
    if (mask != nullptr) cairo_pattern_destroy(mask);
    // Draw does not look at cairo's own status, so a drawing that failed inside cairo is picked up
    // here.
    if (s == Ok && cairo_status(cr) != CAIRO_STATUS_SUCCESS) s = OutOfMemory;
    return m_lastStatus = s;
}

Status GdipDrawImagePointsRect(GpGraphics* graphics, GpImage* image, const PointF* points,
                               INT count, REAL srcx, REAL srcy, REAL srcwidth, REAL srcheight,
                               Unit srcUnit, const ImageAttributes* imageAttributes, void* callback,
                               void* callbackData)
{
    // With no object there is nowhere to record the status, so it is just returned. Otherwise the
    // member function does the work and its checks apply.
    if (graphics == nullptr) return InvalidParameter;
    return graphics->DrawImage(image, points, count, srcx, srcy, srcwidth, srcheight, srcUnit,
                               imageAttributes, callback, callbackData);
}

Status GdipDrawImageRectRectI(GpGraphics* graphics, GpImage* image, INT dstx, INT dsty,
                              INT dstwidth, INT dstheight, INT srcx, INT srcy, INT srcwidth,
                              INT srcheight, Unit srcUnit, const ImageAttributes* imageAttributes,
                              void* callback, void* callbackData)
{
    if (graphics == nullptr) return InvalidParameter;
    // The whole-number form goes through the rectangle overload, so an empty destination still
    // decodes the image and reports a decoding error.
    return graphics->DrawImage(image, Rect{dstx, dsty, dstwidth, dstheight}, srcx, srcy, srcwidth,
                               srcheight, srcUnit, imageAttributes, callback, callbackData);
}

} // namespace Gdiplus
