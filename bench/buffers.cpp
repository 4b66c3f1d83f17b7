// buffers.h's layout, checks and pool, on every system; what they ask of
// the system is in buffers_system.h.

#include "buffers.h"

#include <cstring>
#include <memory>

#include "buffers_system.h"

namespace buffers {
namespace {

size_t round_to_pages(size_t n) { return (n + page - 1) / page * page; }

size_t span_of(size_t size, size_t src_offset) { return round_to_pages(size + src_offset + 2 * guard); }

// The copy at the offsets given, into a destination of guard bytes with
// guard bytes on both sides; what it did wrong, or an empty string.
std::string guarded_copy(copy_fn copy, const mapping &m, size_t size)
{
	fill_pattern(m.src, size);
	memset(m.dest - guard, guard_byte, size + 2 * guard);
	copy(m.dest, m.src, (long long)size);
	for (size_t i = 0; i < guard; i++) {
		if (m.dest[-1 - (ptrdiff_t)i] != guard_byte)
			return "writes outside the destination, before its start";
		if (m.dest[size + i] != guard_byte)
			return "writes outside the destination, past its end";
	}
	return compare_copy(m.dest, m.src, size);
}

// Copies size bytes from src to dest in f, where an access outside either
// faults; what it did wrong, or an empty string.
std::string fenced_copy(copy_fn copy, const fenced &f, unsigned char *dest, unsigned char *src, size_t size)
{
	fill_pattern(src, size);
	// As fresh pages are: a way that copies nothing must not find the last one's copy.
	memset(dest, 0, size);
	std::string why;
	const unsigned char *at = first_fault(copy, f, dest, src, size, why);
	if (!why.empty())
		return why;
	if (at)
		return f.outside(at);
	return compare_copy(dest, src, size);
}

} // namespace

fenced::fenced(size_t size) : pages(round_to_pages(size)), length(2 * pages + 4 * page)
{
	base = static_cast<unsigned char *>(map(length, error));
	if (!base)
		return;
	error = make_inaccessible(base, page);
	if (error.empty())
		error = make_inaccessible(src_end(), 2 * page);
	if (error.empty())
		error = make_inaccessible(dest_end(), page);
	if (!error.empty()) {
		error = "cannot make a page inaccessible: " + error;
		unmap(base, length);
		base = nullptr;
	}
}

fenced::~fenced()
{
	if (base)
		unmap(base, length);
}

bool fenced::inaccessible(const unsigned char *at) const
{
	return (at >= base && at < src_start()) || (at >= src_end() && at < dest_start()) ||
	       (at >= dest_end() && at < dest_end() + page);
}

const char *fenced::outside(const unsigned char *at) const
{
	if (at >= base && at < src_start())
		return "reads outside the source, before its start";
	if (at >= src_end() && at < src_end() + page)
		return "reads outside the source, past its end";
	if (at >= dest_start() - page && at < dest_start())
		return "writes outside the destination, before its start";
	if (at >= dest_end() && at < dest_end() + page)
		return "writes outside the destination, past its end";
	return "faults outside both buffers";
}

mapping::mapping(size_t size, size_t src_offset, size_t dest_offset, int advice)
{
	size_t span = span_of(size, src_offset);
	length = 2 * span + 2 * page;
	base = static_cast<unsigned char *>(map(length, error));
	if (!base)
		return;
	if (advice)
		advise(base, length, advice);
	src = base + src_offset;
	dest = base + span + page + page / 2 + dest_offset;
}

mapping::~mapping()
{
	if (base)
		unmap(base, length);
}

size_t mapped_bytes(size_t size) { return 2 * span_of(size, page) + 2 * page; }

std::string compare_copy(const unsigned char *dest, const unsigned char *src, size_t size)
{
	if (memcmp(dest, src, size) == 0)
		return "";
	size_t i = 0;
	while (dest[i] == src[i])
		i++;
	return "copy is wrong at byte " + std::to_string(i) + " of " + std::to_string(size);
}

std::vector<check_result> check_copies(const std::vector<copy_fn> &copies, size_t size, size_t src_offset,
				       size_t dest_offset)
{
	std::vector<check_result> out(copies.size());
	// Fenced first: an access outside the buffers faults only there.  The
	// buffers' starts against the pages before them, then their ends against
	// the pages after them: one layout when size fills whole pages.  Each
	// layout is made once for all the ways and made anew after a way that
	// went wrong, as a fault may leave its page accessible.
	for (bool at_end : {false, true}) {
		if (at_end && size % page == 0)
			break;
		std::unique_ptr<fenced> f;
		for (size_t i = 0; i < copies.size(); i++) {
			if (out[i].failure)
				continue;
			if (!f)
				f = std::make_unique<fenced>(size);
			if (!f->base) {
				out[i] = {check_result::could_not_run, f->error};
				f.reset();
				continue;
			}
			std::string wrong =
				at_end ? fenced_copy(copies[i], *f, f->dest_end() - size, f->src_end() - size, size)
				       : fenced_copy(copies[i], *f, f->dest_start(), f->src_start(), size);
			if (!wrong.empty()) {
				out[i] = {check_result::wrong_copy, wrong};
				f.reset();
			}
		}
	}
	std::unique_ptr<mapping> m;
	for (size_t i = 0; i < copies.size(); i++) {
		if (out[i].failure)
			continue;
		if (!m)
			m = std::make_unique<mapping>(size, src_offset, dest_offset);
		if (!*m) {
			out[i] = {check_result::could_not_run, m->error};
			m.reset();
			continue;
		}
		if (std::string wrong = guarded_copy(copies[i], *m, size); !wrong.empty())
			out[i] = {check_result::wrong_copy, wrong};
	}
	return out;
}

check_result check_copy(copy_fn copy, size_t size, size_t src_offset, size_t dest_offset)
{
	return check_copies({copy}, size, src_offset, dest_offset)[0];
}

} // namespace buffers
