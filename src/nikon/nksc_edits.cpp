/*
 * Merges a photo's settings into NX Studio edit XML by cutting and pasting byte ranges, so text
 * outside the touched elements stays exactly as it was. parse_edit_xml lists the elements with
 * their offsets, find_unique_child picks one under the root, and apply_entries replaces or appends
 * children. The filter and history functions stack these steps from the inside out: parameters
 * first, then the filter, then the document. Offsets hold for the parsed text alone, so each edit
 * parses its input afresh. merge_edit_history runs the whole chain and gathers warnings for
 * settings it can't convert.
 */
#include "nikon/nksc_edits.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/base64.h"
#include "nikon/interchange_texts.h"
#include "xmp/rdf_properties.h"
#include "xmp/xml_scanner.h"

namespace tarvilo {

namespace {

using Selector = std::optional<std::pair<std::string, std::string>>;

// Tests for the four characters XML counts as white space; an empty string passes.
bool only_markup_space(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Half-open byte range of the text as parsed. Equal ends insert without removing, and an empty
// text deletes.
struct Splice {
  size_t begin = 0;
  size_t end = 0;
  std::string text;
};

// Works from the highest offset down, so a change in length can't shift a range still to be
// applied. With "abcdef", {4,5,""} goes first and gives "abcdf", then {1,2,"XY"} gives "aXYcdf".
// The ranges must not overlap and must all come from the same text.
std::string apply_splices(std::string_view text, std::vector<Splice> edits) {
  std::sort(edits.begin(), edits.end(), [](const Splice& a, const Splice& b) { return a.begin > b.begin; });
  std::string out(text);
  for (const Splice& e : edits) out.replace(e.begin, e.end - e.begin, e.text);
  return out;
}

// Returns the element with its tags, as a view: the text must outlive it and stay unchanged.
std::string_view node_text(std::string_view text, const EditNode& n) { return text.substr(n.start, n.end - n.start); }

const std::string* first_attribute(const EditNode& n, std::string_view key) {
  for (const auto& [k, v] : n.attributes)
    if (k == key) return &v;
  return nullptr;
}

std::string duplicate_message(std::string_view name) {
  return std::string(texts::kEditDuplicatePrefix) + std::string(name) + std::string(texts::kEditDuplicateSuffix);
}

}  // namespace

// Gives the shortest decimal that reads back as the same float, without exponent and whatever the
// locale: 0.1f becomes "0.1" and 1.0f becomes "1".
std::string format_f32(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

// Breaks after 60 characters and ends the last line too: 57 bytes encode to 76 characters, giving
// lines of 60 and 16. Empty input gives an empty string.
std::string encode_base64_lines(std::string_view bytes) {
  std::string b = encode_base64(bytes);
  std::string out;
  for (size_t i = 0; i < b.size(); i += 60) {
    out.append(b, i, 60);
    out += '\n';
  }
  return out;
}

// Nodes come out in document order, so index 0 is the root and a parent precedes its children.
// Callers rely on both.
Result<std::vector<EditNode>> parse_edit_xml(std::string_view text) {
  std::vector<EditNode> nodes;
  // Indexes of the open elements. Pointers would not do, as nodes may move its contents when it
  // grows.
  std::vector<size_t> stack;
  xml::Scanner sc(text);
  for (;;) {
    auto ev = sc.next();
    if (!ev) return fail(std::string(texts::kEditInvalid) + ev.error());
    if (!*ev) break;
    const xml::Event& e = **ev;
    switch (e.kind) {
      case xml::EventKind::StartTag:
      case xml::EventKind::EmptyTag: {
        EditNode n;
        for (const auto& a : e.attributes) {
          // Values are stored with entities resolved, so selectors compare against plain text.
          auto v = xml::unescape_xml(a.raw_value);
          if (!v) return fail(v.error());
          n.attributes.emplace_back(std::string(a.key), std::move(*v));
        }
        // An empty stack with nodes already present means the root has closed and a second one
        // begins.
        if (stack.empty() && !nodes.empty()) return fail(std::string(texts::kEditSeveralRoots));
        if (!stack.empty()) n.parent = stack.back();
        n.is_open = e.kind == xml::EventKind::StartTag;
        n.name = std::string(e.name);
        n.start = e.begin;
        // For a start tag this range covers just the tag until the end tag extends it. An empty
        // tag keeps it, and its content_end is not set here, so callers test is_open first.
        n.end = e.end;
        n.content_start = e.end;
        nodes.push_back(std::move(n));
        if (e.kind == xml::EventKind::StartTag) stack.push_back(nodes.size() - 1);
        break;
      }
      case xml::EventKind::EndTag: {
        if (stack.empty()) return fail(std::string(texts::kEditBadEndTag));
        EditNode& n = nodes[stack.back()];
        stack.pop_back();
        n.content_end = e.begin;
        n.end = e.end;
        break;
      }
      case xml::EventKind::Text:
        if (stack.empty() && !only_markup_space(e.content)) return fail(std::string(texts::kEditTextOutside));
        break;
      case xml::EventKind::CData:
        if (stack.empty()) return fail(std::string(texts::kEditTextOutside));
        break;
      // Other events make no node, yet their bytes survive because edits work on the original
      // text.
      default: break;
    }
  }
  if (nodes.empty() || !stack.empty()) return fail(std::string(texts::kEditEmpty));
  return nodes;
}

// Has three outcomes: an index, an empty optional when nothing matches, and an error when two
// match, since replacing one of them would leave the other in force. Deeper descendants are
// ignored.
Result<std::optional<size_t>> find_unique_child(const std::vector<EditNode>& nodes, std::string_view name,
                                                const Selector& selector) {
  std::optional<size_t> found;
  for (size_t i = 1; i < nodes.size(); ++i) {
    const EditNode& n = nodes[i];
    // The parent is optional and empty for the root; comparing with index 0 accepts direct
    // children of the root.
    if (n.parent != size_t{0} || n.name != name) continue;
    if (selector) {
      const std::string* v = first_attribute(n, selector->first);
      if (!v || *v != selector->second) continue;
    }
    if (found) return fail(duplicate_message(name));
    found = i;
  }
  return found;
}

// Replaces the children that exist and appends the rest in entry order before the end tag, in one
// pass over one parse. Two entries must not match the same child, or their ranges would overlap.
Result<std::string> apply_entries(std::string_view element, const std::vector<EditEntry>& entries) {
  auto nodes = parse_edit_xml(element);
  if (!nodes) return fail(nodes.error());
  std::vector<Splice> edits;
  std::string pending;
  for (const EditEntry& e : entries) {
    auto hit = find_unique_child(*nodes, e.name, e.selector);
    if (!hit) return fail(hit.error());
    if (*hit)
      edits.push_back({(*nodes)[**hit].start, (*nodes)[**hit].end, e.text});
    else
      pending += e.text;
  }
  if (!pending.empty()) {
    const EditNode& root = (*nodes)[0];
    if (root.is_open) {
      edits.push_back({root.content_end, root.content_end, pending});
    } else {
      // An empty root has no place for children, so it is opened up: "/>" is cut off and an end
      // tag added. For example, <parameters/> with <a/> pending becomes
      // <parameters><a/></parameters>. No child can have matched here, so this splice stands
      // alone.
      std::string_view tag = node_text(element, root);
      std::string open(tag.substr(0, tag.size() - 2));
      edits.push_back({root.start, root.end, open + ">" + pending + "</" + root.name + ">"});
    }
  }
  return apply_splices(element, std::move(edits));
}

// Merges the entries into the parameters element as a text of its own, then puts that back
// together with the active flag. Parameters not named in the entries are kept.
Result<std::string> update_filter(std::string_view filter, bool active, const std::vector<EditEntry>& entries) {
  auto nodes = parse_edit_xml(filter);
  if (!nodes) return fail(nodes.error());
  auto params = find_unique_child(*nodes, "parameters", std::nullopt);
  if (!params) return fail(params.error());
  std::string old_params =
      *params ? std::string(node_text(filter, (*nodes)[**params])) : std::string("<parameters></parameters>");
  auto new_params = apply_entries(old_params, entries);
  if (!new_params) return fail(new_params.error());
  return apply_entries(filter, {bool_element("active", active), {"parameters", std::nullopt, std::move(*new_params)}});
}

// Sets parameters of a filter directly under the root and switches it on. The id is written into
// the markup unescaped, so it must hold no markup characters.
Result<std::string> set_filter_parameters(std::string_view doc, std::string_view filter_id,
                                          const std::vector<EditEntry>& entries) {
  auto nodes = parse_edit_xml(doc);
  if (!nodes) return fail(nodes.error());
  Selector sel = std::make_pair(std::string("id"), std::string(filter_id));
  auto hit = find_unique_child(*nodes, "filter", sel);
  // The skeleton's false is temporary: update_filter below replaces it with true.
  if (!hit) return fail(hit.error());
  std::string filter = *hit ? std::string(node_text(doc, (*nodes)[**hit]))
                            : "<filter id=\"" + std::string(filter_id) +
                                  "\"><active>false</active><parameters></parameters></filter>";
  auto updated = update_filter(filter, true, entries);
  if (!updated) return fail(updated.error());
  // The same selector serves both cases: it replaces the old filter or, when there was none,
  // appends the new one.
  return apply_entries(doc, {{"filter", sel, std::move(*updated)}});
}

// An absent filter is no error: the document comes back unchanged. Two filters with the id are.
Result<std::string> remove_filter(std::string_view doc, std::string_view filter_id) {
  auto nodes = parse_edit_xml(doc);
  if (!nodes) return fail(nodes.error());
  auto hit = find_unique_child(*nodes, "filter", std::make_pair(std::string("id"), std::string(filter_id)));
  if (!hit) return fail(hit.error());
  if (!*hit) return std::string(doc);
  return apply_splices(doc, {{(*nodes)[**hit].start, (*nodes)[**hit].end, ""}});
}

// Without a selector the tag name alone finds the old element, so this suits names that occur once
// among the children.
EditEntry bool_element(std::string_view name, bool v) {
  std::string n(name);
  return {n, std::nullopt, "<" + n + ">" + (v ? "true" : "false") + "</" + n + ">"};
}

EditEntry integer_element(std::string_view name, int64_t v) {
  std::string n(name);
  return {n, std::nullopt, "<" + n + ">" + std::to_string(v) + "</" + n + ">"};
}

namespace {
// The selector repeats the name attribute written in the text. That match makes a second merge
// replace the element rather than add another. The value is escaped, the tag and attribute are
// not.
EditEntry named_value(std::string_view element, std::string_view attr, const std::string& v) {
  std::string e(element);
  return {e, std::make_pair(std::string("name"), std::string(attr)),
          "<" + e + " name=\"" + std::string(attr) + "\">" + escape_xml_text(v) + "</" + e + ">"};
}
}  // namespace

EditEntry named_integer(std::string_view element, std::string_view attr, int64_t v) {
  return named_value(element, attr, std::to_string(v));
}

EditEntry named_float(std::string_view element, std::string_view attr, float v) {
  return named_value(element, attr, format_f32(v));
}

EditEntry binary_element(std::string_view base64) {
  return {"binary", std::make_pair(std::string("name"), std::string("Data")),
          "<binary name=\"Data\">" + escape_xml_text(base64) + "</binary>"};
}

EditEntry data_element(std::string_view id, std::string_view value) {
  return {"data", std::make_pair(std::string("id"), std::string(id)),
          "<data id=\"" + std::string(id) + "\">" + escape_xml_text(value) + "</data>"};
}

// Takes the three parts as given; the caller must make the name and selector describe the element
// in the text.
EditEntry raw_element(std::string_view name, Selector selector, std::string text) {
  return {std::string(name), std::move(selector), std::move(text)};
}


namespace {

// Left open on purpose: upsert_history_step appends the filter and the closing tag.
constexpr std::string_view kNewHistoryStepHead =
    "<historystep><version>20</version><feather>0</feather><featherEnabled>false</featherEnabled><baseFill>0</baseFill>"
    "<baseFillEnabled>true</baseFillEnabled><paintToolsEnabled>true</paintToolsEnabled><mixerEnabled>true</mixerEnabled>"
    "<adjustmentData><data id=\"NkOneStepAdjustment\">true</data></adjustmentData>";

// Supplies the parameters a new step starts with. update_filter then sets the active flag and adds
// or replaces the caller's entries, leaving the others in place.
std::string new_step_filter(std::string_view id) {
  return "<filter id=\"" + std::string(id) +
         "\"><active>false</active><parameters><integer name=\"Version\">1</integer><integer "
         "name=\"nik.BlendingMode\">0</integer><integer name=\"nik.ChannelMode\">0</integer><integer "
         "name=\"nik.MixerActive\">0</integer><integer name=\"nik.Opacity1\">100</integer><integer "
         "name=\"nik.Opacity2\">100</integer><integer name=\"nik.Opacity3\">100</integer></parameters></filter>";
}

bool has_first_id(const EditNode& n, std::string_view id) {
  const std::string* v = first_attribute(n, "id");
  return v && *v == id;
}

// Halves away from zero, into a signed 32-bit value (saturating).
int64_t round_away(double v) {
  // 2.5 becomes 3 and -2.5 becomes -3. The negated comparison below also catches NaN, which turns
  // into INT32_MIN and so fails the crop's test for negative corners.
  double r = std::round(v);
  if (!(r > -2147483648.0)) return INT32_MIN;
  if (r > 2147483647.0) return INT32_MAX;
  return static_cast<int64_t>(r);
}

// Cuts off the fraction, so callers round or take the ceiling first. NaN and negative values give
// 0, and large ones saturate, which keeps the cast defined.
uint32_t to_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

// Takes text rather than a number, so the whole-number rotation and the float angle can share it.
EditEntry named_double(std::string_view attr, std::string value) {
  return named_value("double", attr, value);
}

// The coordinates are attributes of an empty tag, so a changed point is replaced as a whole, found
// by its name.
EditEntry point_entry(std::string_view name, int64_t x, int64_t y) {
  return raw_element("point", std::make_pair(std::string("name"), std::string(name)),
                     "<point name=\"" + std::string(name) + "\" x=\"" + std::to_string(x) + "\" y=\"" +
                         std::to_string(y) + "\"/>");
}

}  // namespace

// Turns the crop's fractions into left, top, right and bottom pixels of the frame after rotation
// and straightening. The crop must be set, as it is read without a test.
Result<std::array<int32_t, 4>> crop_to_pixels(const Transform& t, uint32_t width, uint32_t height) {
  // Folds the rotation to 0 or 90 for multiples of 90, negatives included: -90 and 270 both give
  // 90, which swaps the sides.
  int32_t m = ((t.orientation_rotation % 180) + 180) % 180;
  double w = m == 90 ? height : width;
  double h = m == 90 ? width : height;
  double a = static_cast<double>(t.rotation) * 0.017453292519943295;
  double c = std::fabs(std::cos(a)), s = std::fabs(std::sin(a));
  uint32_t W = static_cast<uint32_t>(w), H = static_cast<uint32_t>(h);
  if (!t.fill_rotation) {
    // Without filling, the frame is the box around the tilted photo: 6000 by 4000 at 5 degrees
    // gives 6326 by 4508.
    W = to_u32(std::ceil(c * w + s * h));
    H = to_u32(std::ceil(s * w + c * h));
  } else if (std::fabs(t.rotation) >= 0.01f) {
    // With filling, both sides shrink by one factor, which keeps the aspect ratio and leaves no
    // empty corners. At 5 degrees, 6000 by 4000 has k of about 1.1269 and gives 5324 by 3549.
    // Angles below 0.01 degrees keep the full size set above.
    double k = c + s * std::max(w / h, h / w);
    W = to_u32(std::round(w / k));
    H = to_u32(std::round(h / k));
  }
  // The casts make sizes above the signed 32-bit range negative, so this refuses them together
  // with zero.
  if (static_cast<int32_t>(W) < 1 || static_cast<int32_t>(H) <= 0) return fail(std::string(texts::kCropBadSize));
  const CropRect& r = *t.crop;
  float fw = static_cast<float>(W), fh = static_cast<float>(H);
  int64_t x0 = round_away(r.x * fw), y0 = round_away(r.y * fh);
  if (x0 < 0 || y0 < 0) return fail(std::string(texts::kCropOutside));
  // The far edge is rounded from the sum, not from a rounded width, so rounding errors don't add
  // up. At width 6000, x 0.25 and width 0.5 give 1500 and 4500.
  int64_t x1 = round_away((r.x + r.width) * fw), y1 = round_away((r.y + r.height) * fh);
  // The far edges may equal the frame size, as they lie just past the last pixel.
  if (!(x1 > x0 && y1 > y0 && x1 <= W && y1 <= H)) return fail(std::string(texts::kCropOutside));
  return std::array<int32_t, 4>{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1),
                                static_cast<int32_t>(y1)};
}

// Updates the filter where it stands or adds a new history step. Expects the text of the history's
// parameters element, and searches it at all depths, because the filters sit inside historystep
// elements.
Result<std::string> upsert_history_step(std::string_view p, std::string_view id, bool active,
                                        const std::vector<EditEntry>& entries) {
  auto nodes = parse_edit_xml(p);
  if (!nodes) return fail(nodes.error());
  std::optional<size_t> found, crop;
  for (size_t i = 0; i < nodes->size(); ++i) {
    const EditNode& n = (*nodes)[i];
    if (n.name != "filter") continue;
    if (has_first_id(n, id)) {
      if (found) return fail(std::string(texts::kHistoryDuplicatePrefix) + std::string(id) +
                             std::string(texts::kEditDuplicateSuffix));
      found = i;
    }
    if (!crop && has_first_id(n, "nik::Crop")) crop = i;
  }
  if (found) {
    const EditNode& f = (*nodes)[*found];
    auto updated = update_filter(node_text(p, f), active, entries);
    if (!updated) return fail(updated.error());
    // The step keeps its place even behind a crop, which is why merge_geometry checks the order
    // beforehand.
    return apply_splices(p, {{f.start, f.end, std::move(*updated)}});
  }
  auto filter = update_filter(new_step_filter(id), active, entries);
  if (!filter) return fail(filter.error());
  std::string step = std::string(kNewHistoryStepHead) + *filter + "</historystep>";
  // Crop coordinates refer to the turned frame, so a new step other than the crop goes in before
  // the first crop.
  if (id != "nik::Crop" && crop) {
    // Climbs from the crop filter to the historystep directly under the root; inserting at an
    // inner element would put one step inside another.
    std::optional<size_t> at = crop;
    while (at && !((*nodes)[*at].name == "historystep" && (*nodes)[*at].parent == size_t{0})) at = (*nodes)[*at].parent;
    if (!at) return fail(std::string(texts::kCropHistoryBroken));
    size_t start = (*nodes)[*at].start;
    return apply_splices(p, {{start, start, std::move(step)}});
  }
  const EditNode& root = (*nodes)[0];
  if (root.is_open) return apply_splices(p, {{root.content_end, root.content_end, std::move(step)}});
  // Opens up an empty root in the same way as apply_entries.
  std::string_view tag = node_text(p, root);
  return apply_splices(p, {{root.start, root.end,
                            std::string(tag.substr(0, tag.size() - 2)) + ">" + step + "</" + root.name + ">"}});
}

// Writes straightening, rotation and crop into the history, in that order, so that new steps line
// up before the crop that depends on them. The work happens on a copy of the parameters text; an
// error on the way leaves nothing half merged.
Result<std::string> merge_geometry(std::string_view doc, const Transform& t,
                                   std::optional<std::pair<uint32_t, uint32_t>> full_size) {
  auto nodes = parse_edit_xml(doc);
  if (!nodes) return fail(nodes.error());
  Selector history_sel = std::make_pair(std::string("id"), std::string("nikon::NXHistory"));
  auto hit = find_unique_child(*nodes, "filter", history_sel);
  if (!hit) return fail(hit.error());
  std::string h = *hit ? std::string(node_text(doc, (*nodes)[**hit]))
                       : std::string("<filter id=\"nikon::NXHistory\"><active>true</active><parameters></parameters></filter>");
  auto hnodes = parse_edit_xml(h);
  if (!hnodes) return fail(hnodes.error());
  auto params = find_unique_child(*hnodes, "parameters", std::nullopt);
  if (!params) return fail(params.error());
  // Unlike update_filter, this refuses an existing history filter that has no parameters.
  if (!*params) return fail(std::string(texts::kHistoryNoParameters));
  std::string p(node_text(h, (*hnodes)[**params]));

  // An existing step is updated in place, so a turn behind the crop would alter the frame after
  // its coordinates were taken. Such an order is refused when the turn is non-zero; a zero turn is
  // written inactive and passes.
  if (t.crop) {
    auto pnodes = parse_edit_xml(p);
    if (!pnodes) return fail(pnodes.error());
    std::optional<size_t> crop_start;
    for (const EditNode& n : *pnodes) {
      if (n.name != "filter") continue;
      if (!crop_start) {
        if (has_first_id(n, "nik::Crop")) crop_start = n.start;
        continue;
      }
      if ((has_first_id(n, "nik::Rotate") && t.orientation_rotation != 0) ||
          (has_first_id(n, "nik::Straighten") && t.rotation != 0))
        return fail(std::string(texts::kCropBeforeRotation));
    }
  }

  // The step is written even for angle 0, then inactive, so that an older angle does not stay in
  // force.
  auto straighten = upsert_history_step(
      p, "nik::Straighten", t.rotation != 0,
      {named_integer("integer", "autoCrop", t.fill_rotation ? 0 : 1), named_double("rotateAngle", format_f32(t.rotation)),
       named_integer("integer", "rotateMode", 2)});
  if (!straighten) return fail(straighten.error());
  auto rotate = upsert_history_step(*straighten, "nik::Rotate", t.orientation_rotation != 0,
                                    {named_double("rotateAngle", std::to_string(t.orientation_rotation)),
                                     named_integer("integer", "rotateMode", 2)});
  if (!rotate) return fail(rotate.error());
  // Without a crop the step is still written, inactive and with corners of -1, which overwrites
  // those of an earlier crop.
  std::array<int64_t, 4> corners = {-1, -1, -1, -1};
  if (t.crop) {
    // The full size is needed for the crop alone, so other photos merge without one.
    if (!full_size) return fail(std::string(texts::kCropNoFullSize));
    auto px = crop_to_pixels(t, full_size->first, full_size->second);
    if (!px) return fail(px.error());
    corners = {(*px)[0], (*px)[1], (*px)[2], (*px)[3]};
  }
  auto crop = upsert_history_step(*rotate, "nik::Crop", t.crop.has_value(),
                                  {integer_element("version", 1), point_entry("cropStart", corners[0], corners[1]),
                                   point_entry("cropEnd", corners[2], corners[3])});
  if (!crop) return fail(crop.error());
  auto new_h = apply_entries(h, {bool_element("active", true), {"parameters", std::nullopt, std::move(*crop)}});
  if (!new_h) return fail(new_h.error());
  auto new_doc = apply_entries(doc, {{"filter", history_sel, std::move(*new_h)}});
  if (!new_doc) return fail(new_doc.error());
  // The quarter turn is recorded here as well as in the history, so both must change together.
  return set_filter_parameters(*new_doc, "nikon::ApplicationData",
                               {data_element("app:orientation", std::to_string(t.orientation_rotation))});
}


namespace {

// The presence of one of these in the history makes merge_edit_history write default Nikon
// settings when the record has none.
constexpr std::array<std::string_view, 4> kNikonFilters = {"nikon::ExposureSettings", "nikon::WhiteBalance",
                                                          "nikon::PictureControl", "nikon::NoiseReduction"};

// Writes the low byte first whatever the machine's byte order: 512 in four bytes is 00 02 00 00.
// The range must lie inside the string, as nothing is checked.
void put_le(std::string& b, size_t at, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<char>(v >> (8 * i) & 0xFF);
}

void put_f64(std::string& b, size_t at, double d) {
  uint64_t v;
  std::memcpy(&v, &d, 8);
  put_le(b, at, v, 8);
}

// An empty result tells the caller that the code has no fixed temperature, which leads to the
// automatic or the warning branch.
std::optional<uint32_t> preset_temperature(uint32_t code) {
  switch (code) {
    case 256: return 3000;
    case 512: return 5200;
    case 513: return 8000;
    case 514: return 6000;
    case 1280: return 5400;
    default: return std::nullopt;
  }
}

// Fills a zeroed 57-byte record at fixed offsets, some of them unaligned, hence the byte-wise
// writers. A temperature of 5200 is 0x1450, so offset 24 begins 50 14. With an automatic result
// the passed code is replaced by 512 and the tint is added.
std::string white_balance_record(uint32_t code, uint32_t temperature, std::optional<AutoWb> automatic) {
  std::string b(57, '\0');
  put_f64(b, 0, 1.0);
  put_f64(b, 8, 1.0);
  put_le(b, 16, automatic ? 4 : 3, 4);
  put_le(b, 20, automatic ? 512 : code, 4);
  put_le(b, 24, temperature, 4);
  put_f64(b, 29, 1.0);
  if (automatic) {
    put_f64(b, 41, automatic->tint);
    b[52] = 2;
    // The caller limits automatic temperatures to 50000, so the low 16 bits hold the whole value.
    // These two bytes end the record.
    put_le(b, 55, temperature & 0xFFFF, 2);
  }
  return b;
}

// Moves a finished text into t, ready for the next edit. On an error t keeps its last good text
// and the error goes to the caller's TRY_STATUS.
Result<std::string> step(Result<std::string> r, std::string& t) {
  if (!r) return r;
  t = std::move(*r);
  return t;
}

// Noise reduction is kept in two places, its own filter and a group of application data entries;
// both are cut, using offsets from one parse.
Status remove_noise_reduction(std::string& t) {
  auto nodes = parse_edit_xml(t);
  if (!nodes) return fail(nodes.error());
  auto hit = find_unique_child(*nodes, "filter", std::make_pair(std::string("id"), std::string("nikon::NoiseReduction")));
  if (!hit) return fail(hit.error());
  std::vector<Splice> cuts;
  if (*hit) cuts.push_back({(*nodes)[**hit].start, (*nodes)[**hit].end, ""});
  constexpr std::string_view kPrefix = "app:CNkvEditNoiseReduction:";
  for (const EditNode& n : *nodes) {
    if (n.name != "data") continue;
    const std::string* id = first_attribute(n, "id");
    // The number 27 is the length of the prefix, so shorter ids are skipped.
    if (!id || id->size() < 27 || !id->starts_with(kPrefix) || !n.parent) continue;
    const EditNode& parent = (*nodes)[*n.parent];
    if (!parent.parent) continue;
    // The grandparent must be the application data filter, since a data element sits inside
    // parameters inside its filter.
    const std::string* gid = first_attribute((*nodes)[*parent.parent], "id");
    if (gid && *gid == "nikon::ApplicationData") cuts.push_back({n.start, n.end, ""});
  }
  t = apply_splices(t, std::move(cuts));
  return ok();
}

}  // namespace

// Starts from the given history or an empty userData and passes the text through one edit after
// another. Malformed XML or impossible values end in an error, while settings without a known
// conversion add a warning and leave that part of the history alone.
Result<MergedHistory> merge_edit_history(const std::optional<std::string>& history, const Sidecar& record,
                                         std::optional<std::pair<uint32_t, uint32_t>> full_size,
                                         std::optional<AutoWb> auto_wb) {
  MergedHistory out;
  std::string t = history ? *history : std::string("<userData></userData>");
  auto nodes = parse_edit_xml(t);
  if (!nodes) return fail(nodes.error());
  if ((*nodes)[0].name != "userData") return fail(std::string(texts::kEditNoUserData));

  std::optional<NikonDevelop> n = record.develop.nikon;
  // A record without Nikon settings still has to override Nikon edits already in the history, so
  // defaults are written if such a filter exists. If none does, this part is skipped. The nodes
  // describe the text before the first edit and are not used after this.
  if (!n) {
    for (size_t i = 1; i < nodes->size(); ++i) {
      const EditNode& c = (*nodes)[i];
      if (c.parent != size_t{0} || c.name != "filter") continue;
      const std::string* id = first_attribute(c, "id");
      if (id && std::find(kNikonFilters.begin(), kNikonFilters.end(), *id) != kNikonFilters.end()) {
        n = NikonDevelop{};
        break;
      }
    }
  }
  if (n) {
    // The gain is written even at 0, with ApplyGain false, so an older value is replaced.
    TRY_STATUS(step(set_filter_parameters(t, "nikon::ExposureSettings",
                                          {bool_element("ApplyGain", n->exposure != 0),
                                           raw_element("Gain", std::nullopt,
                                                       "<Gain>" + format_f32(n->exposure) + "</Gain>")}),
                    t));
    uint32_t wb = n->white_balance;
    // Code 1 removes the filter, code 4096 needs a computed result, and preset codes bring their
    // own temperature. For 4096 without a result, the warning branch keeps the existing filter.
    if (wb == 1) {
      TRY_STATUS(step(remove_filter(t, "nikon::WhiteBalance"), t));
    } else if (auto temp = preset_temperature(wb); temp || (wb == 4096 && auto_wb)) {
      std::string rec;
      if (temp) {
        rec = white_balance_record(wb, *temp, std::nullopt);
      } else {
        // The finite test is needed beside the limit, because NaN would slip through a comparison
        // with 12.
        if (auto_wb->color_temperature < 1 || auto_wb->color_temperature > 50000 || !std::isfinite(auto_wb->tint) ||
            std::fabs(auto_wb->tint) > 12)
          return fail(std::string(texts::kEditBadAutoWb));
        rec = white_balance_record(wb, auto_wb->color_temperature, auto_wb);
      }
      TRY_STATUS(step(set_filter_parameters(t, "nikon::WhiteBalance",
                                            {named_integer("integer", "version", 9), binary_element(encode_base64(rec))}),
                      t));
    } else {
      out.warnings.push_back("ホワイトバランス：自動（NX Studio形式への変換を未確認）");
    }
    if (n->picture_control == 1) {
      TRY_STATUS(step(remove_filter(t, "nikon::PictureControl"), t));
    } else if (auto entries = picture_control_entries(n->picture_control)) {
      TRY_STATUS(step(set_filter_parameters(t, "nikon::PictureControl", *entries), t));
    } else {
      out.warnings.push_back("Picture Control " + std::to_string(n->picture_control) +
                             "（このプリセットのNX Studio形式への変換を未確認）");
    }
    if (n->noise_reduction == 1) {
      TRY_STATUS(remove_noise_reduction(t));
    } else {
      // Code 4 is stored as intensity 1; other codes keep their number. The same value goes into
      // the filter and, below, into the application data.
      int64_t v = n->noise_reduction == 4 ? 1 : n->noise_reduction;
      TRY_STATUS(step(set_filter_parameters(
                          t, "nikon::NoiseReduction",
                          {named_integer("integer", "NoiseReduction.version", 13),
                           named_integer("integer", "NoiseReduction.enableNoiseReduction", 1),
                           named_integer("integer", "NoiseReduction.enableColorNoiseReduction", 1),
                           named_integer("integer", "NoiseReduction.cbMethod", 3),
                           named_integer("integer", "NoiseReduction.slIntensity3", v),
                           named_integer("integer", "NoiseReduction.nrtype", 0),
                           named_integer("integer", "NoiseReduction.chkEdge", 0),
                           named_integer("integer", "NoiseReduction.chkSpike", 0),
                           named_integer("integer", "NoiseReduction.moire", 0),
                           named_integer("integer", "NoiseReduction.endableMore", 0)}),
                      t));
      std::string vs = std::to_string(v);
      TRY_STATUS(step(set_filter_parameters(t, "nikon::ApplicationData",
                                            {data_element("app:CNkvEditNoiseReduction:State", "1"),
                                             data_element("app:CNkvEditNoiseReduction:ColorIntensity1", vs),
                                             data_element("app:CNkvEditNoiseReduction:ColorMethod", "8"),
                                             data_element("app:CNkvEditNoiseReduction:ColorMode", "0"),
                                             data_element("app:CNkvEditNoiseReduction:ColorCheck", "true"),
                                             data_element("app:CNkvEditNoiseReduction:ColorCheck:Enable", "true"),
                                             data_element("app:CNkvEditNoiseReduction:EdgeCheck", "false"),
                                             data_element("app:CNkvEditNoiseReduction:AstroCheck", "false"),
                                             data_element("app:CNkvEditNoiseReduction:PixelShiftCheck", "false")}),
                      t));
    }
    uint32_t a = n->active_d_lighting;
    // Codes below 3 give level 0 and higher ones their number less one: 5 becomes 4. Since 1 and 2
    // share level 0, the state tells them apart, being 2 for code 1 and otherwise 1.
    int64_t level = a < 3 ? 0 : a - 1;
    int64_t state = a == 1 ? 2 : 1;
    // This second edit of the same filter keeps the gain written earlier, as only the named
    // children are replaced.
    TRY_STATUS(step(set_filter_parameters(t, "nikon::ExposureSettings",
                                          {bool_element("ApplyActiveDLightingFilter", true),
                                           integer_element("ActiveDLightingFilter", level)}),
                    t));
    TRY_STATUS(step(set_filter_parameters(t, "nikon::ApplicationData",
                                          {data_element("app:CNkvEditActiveDLighting:State", std::to_string(state)),
                                           data_element("app:CNkvEditActiveDLighting:Type", std::to_string(level))}),
                    t));
  }

  const Transform& g = record.transform;
  // Beyond 10 degrees crop and rotation are skipped too, and the history keeps its old geometry.
  // Exactly 10 is still converted.
  if (std::fabs(g.rotation) > 10) {
    out.warnings.push_back("クロップ・傾き・回転：傾きがNX Studioの範囲（±10度）を超えているため変換しません");
  } else {
    TRY_STATUS(step(merge_geometry(t, g, full_size), t));
  }
  const Develop& d = record.develop;
  // These settings are reported but not written; the merge succeeds all the same.
  if (d.exposure != 0 || d.contrast != 0 || d.highlights != 0 || d.shadows != 0 || d.saturation != 0 ||
      d.highlight_protection != 0 || d.tone_profile != "standard")
    out.warnings.push_back("通常画像向けの現像設定（Nikon RAWの現像値とは別のため変換しません）");
  if (!record.selection_status.empty() && record.selection_status != "none")
    out.warnings.push_back("採用・除外（NX Studioに対応する項目がありません）");
  out.text = std::move(t);
  return out;
}

}  // namespace tarvilo
