// A peer of request-data for the bench: the same JSON description of a
// request, written as a Go programmer would write it with the standard
// library alone (net/http, encoding/json, mime/multipart), so that the
// bench can set our page beside what a user might run instead.
//
//	request-data -http 127.0.0.1:PORT   a net/http server of its own
//	request-data -fcgi                  a FastCGI responder on the socket
//	                                    that is its standard input, as
//	                                    spawn-fcgi hands it over
//
// net/http hands a handler a parsed request, not the server's variables:
// the meta-variables are rebuilt from it (and, behind FastCGI, from the
// parameters net/http/fcgi leaves in ProcessEnv), and the headers come
// from a map, sorted by name, not in the order the client sent them.
package main

import (
	"bytes"
	"encoding/base64"
	"encoding/json"
	"flag"
	"io"
	"log"
	"mime"
	"mime/multipart"
	"net"
	"net/http"
	"net/http/fcgi"
	"net/textproto"
	"runtime"
	"sort"
	"strconv"
	"strings"
	"unicode/utf8"
)

// What is shown of a request, as request-data's limits have it.
const (
	bodyShown  = 64 << 10
	partShown  = 1024
	maxParts   = 1000
	maxHeaders = 200
	maxOther   = 200
	maxFields  = 500
	maxForm    = 1000
	maxCookies = 200
	maxClaims  = 100
)

type requirement string

type metaInfo struct {
	name        string
	requirement requirement
	meaning     string
	// The verdict on a value that is set; nil when it has no form.
	check func(v string, d *description) (*bool, string)
}

var metas = []metaInfo{
	{"AUTH_TYPE", "must-if-authenticated", "How the server authenticated the user, such as Basic.", nil},
	{"CONTENT_LENGTH", "must-with-body", "The length of the request body in bytes.", checkLength},
	{"CONTENT_TYPE", "must-with-body", "The media type of the request body.", checkType},
	{"GATEWAY_INTERFACE", "must", "The version of CGI the server speaks.", func(v string, _ *description) (*bool, string) {
		return validIf(version(v, "CGI/"), "Not \"CGI/\" and a version such as 1.1.")
	}},
	{"PATH_INFO", "may", "The part of the URL path after the program's name.", pathOrEmpty},
	{"PATH_TRANSLATED", "may", "PATH_INFO mapped to a file path on the server.", nil},
	{"QUERY_STRING", "must", "The URL's query, all after its question mark, still encoded.", nil},
	{"REMOTE_ADDR", "must", "The network address of the client, or of the last proxy.", func(v string, _ *description) (*bool, string) {
		return validIf(net.ParseIP(v) != nil, "Not an IPv4 or IPv6 address.")
	}},
	{"REMOTE_HOST", "should", "The client's host name, or its address when the name is not known.", nil},
	{"REMOTE_IDENT", "may", "The user name an ident lookup (RFC 1413) gave for the connection.", nil},
	{"REMOTE_USER", "must-if-authenticated", "The user name the client authenticated with.", nil},
	{"REQUEST_METHOD", "must", "The HTTP method: GET, POST, PUT and so on.", func(v string, _ *description) (*bool, string) {
		return validIf(token(v), "Not an HTTP method: a token of letters, digits and !#$%&'*+-.^_`|~.")
	}},
	{"SCRIPT_NAME", "must", "The URL path that names this program.", pathOrEmpty},
	{"SERVER_NAME", "must", "The host name the request was sent to.", namesServer},
	{"SERVER_PORT", "must", "The server port the request came in on.", func(v string, _ *description) (*bool, string) {
		return validIf(digits(v), "Not a port number: decimal digits only.")
	}},
	{"SERVER_PROTOCOL", "must", "The protocol and version of the request.", func(v string, _ *description) (*bool, string) {
		return validIf(version(v, "HTTP/") || v == "INCLUDED", "Neither \"HTTP/\" and a version such as 1.1 nor INCLUDED.")
	}},
	{"SERVER_SOFTWARE", "must", "The name and version of the server.", namesServer},
}

var meanings = map[string]string{
	"REQUEST_URI":     "The request's URL path and query as the client sent it.",
	"SCRIPT_FILENAME": "The file of this program on the server.",
	"DOCUMENT_ROOT":   "The folder that the site's root URL maps to.",
	"REQUEST_SCHEME":  "http or https: how the client reached the server.",
	"REDIRECT_STATUS": "The status of the request, set by servers that hand requests on.",
	"SERVER_ADDR":     "The server's own address that took the connection.",
	"REMOTE_PORT":     "The client's port of the connection.",
	"HTTPS":           "Set to on when the request came over TLS.",
	"DOCUMENT_URI":    "The URL path, without the query.",
	"FCGI_ROLE":       "The FastCGI role; a FastCGI bridge ran this program.",
	"PATH":            "The program search path of the server's own environment.",
}

var yes, no = true, false

func validIf(ok bool, why string) (*bool, string) {
	if ok {
		return &yes, ""
	}
	return &no, why
}

func digits(v string) bool {
	if v == "" {
		return false
	}
	for i := 0; i < len(v); i++ {
		if v[i] < '0' || v[i] > '9' {
			return false
		}
	}
	return true
}

func version(v, prefix string) bool {
	if !strings.HasPrefix(v, prefix) {
		return false
	}
	major, minor, ok := strings.Cut(v[len(prefix):], ".")
	return ok && digits(major) && digits(minor)
}

func token(v string) bool {
	if v == "" {
		return false
	}
	for i := 0; i < len(v); i++ {
		c := v[i]
		if !(c >= '0' && c <= '9' || c >= 'a' && c <= 'z' || c >= 'A' && c <= 'Z' ||
			strings.IndexByte("!#$%&'*+-.^_`|~", c) >= 0) {
			return false
		}
	}
	return true
}

func pathOrEmpty(v string, _ *description) (*bool, string) {
	return validIf(v == "" || v[0] == '/', "Neither empty nor a path that starts with \"/\".")
}

func namesServer(v string, _ *description) (*bool, string) {
	if v == "" {
		return &no, "Empty, but it must name the server."
	}
	return nil, ""
}

func checkLength(v string, d *description) (*bool, string) {
	n := d.Body.Length
	if v == "" {
		return validIf(n == 0, "Empty, but a body of "+strconv.FormatUint(n, 10)+" bytes came.")
	}
	if !digits(v) {
		return &no, "Not a number of bytes: decimal digits only."
	}
	if sent, err := strconv.ParseUint(v, 10, 64); err != nil || sent != n {
		return &yes, strconv.FormatUint(n, 10) + " bytes arrived."
	}
	return &yes, ""
}

func checkType(v string, d *description) (*bool, string) {
	if v == "" {
		return validIf(d.Body.Length == 0, "Empty, but a body came.")
	}
	t, _, err := mime.ParseMediaType(v)
	return validIf(err == nil && strings.Contains(t, "/"), "Not a media type: type \"/\" subtype, then parameters.")
}

// The document, member by member in request-data's order.
type description struct {
	Meta         metaList   `json:"meta"`
	Headers      []header   `json:"headers"`
	HeadersOut   int        `json:"headers_left_out,omitempty"`
	Other        []other    `json:"other"`
	OtherOut     int        `json:"other_left_out,omitempty"`
	Query        query      `json:"query"`
	Cookies      []cookie   `json:"cookies"`
	CookiesOut   int        `json:"cookies_left_out,omitempty"`
	Body         body       `json:"body"`
	Client       client     `json:"client"`
	Connection   connection `json:"connection"`
	SessionEnded bool       `json:"session_ended"`
}

type meta struct {
	name        string
	Value       *string `json:"value"`
	ValueBase64 string  `json:"value_base64,omitempty"`
	State       string  `json:"state"`
	Requirement string  `json:"requirement"`
	Valid       *bool   `json:"valid"`
	Reason      *string `json:"reason"`
	Meaning     string  `json:"meaning"`
}

// An object keyed by the names, in the RFC's order (a Go map would sort
// them).
type metaList []meta

func (l metaList) MarshalJSON() ([]byte, error) {
	var b bytes.Buffer
	b.WriteByte('{')
	for i, m := range l {
		if i > 0 {
			b.WriteByte(',')
		}
		b.WriteString(strconv.Quote(m.name))
		b.WriteByte(':')
		if err := encode(&b, m); err != nil {
			return nil, err
		}
	}
	b.WriteByte('}')
	return b.Bytes(), nil
}

type header struct {
	Name        string `json:"name"`
	Variable    string `json:"variable"`
	Value       string `json:"value"`
	ValueBase64 string `json:"value_base64,omitempty"`
	Warning     string `json:"warning,omitempty"`
}

type other struct {
	Variable    string  `json:"variable"`
	Value       string  `json:"value"`
	ValueBase64 string  `json:"value_base64,omitempty"`
	Meaning     *string `json:"meaning"`
}

type field struct {
	Raw       string  `json:"raw"`
	Name      string  `json:"name"`
	Value     *string `json:"value"`
	Malformed bool    `json:"malformed"`
}

type query struct {
	Raw       string  `json:"raw"`
	Fields    []field `json:"fields"`
	FieldsOut int     `json:"fields_left_out,omitempty"`
}

type cookie struct {
	Name    *string `json:"name"`
	Value   string  `json:"value"`
	Decoded *string `json:"decoded"`
}

type part struct {
	Name        string  `json:"name"`
	Filename    *string `json:"filename"`
	ContentType *string `json:"content_type"`
	Size        int64   `json:"size"`
	Truncated   bool    `json:"truncated"`
	Text        *string `json:"text,omitempty"`
	Base64      *string `json:"base64,omitempty"`
}

type body struct {
	Length        uint64          `json:"length"`
	ContentLength json.RawMessage `json:"content_length"`
	ContentType   *string         `json:"content_type"`
	Truncated     bool            `json:"truncated"`
	Text          *string         `json:"text,omitempty"`
	Base64        *string         `json:"base64,omitempty"`
	Form          []field         `json:"form"`
	FormOut       int             `json:"form_left_out,omitempty"`
	Parts         []part          `json:"parts"`
	PartsOut      int             `json:"parts_left_out"`
	Notes         []string        `json:"notes"`
}

type claim struct {
	Header  string `json:"header"`
	Address string `json:"address"`
}

type client struct {
	Address      *string `json:"address"`
	Port         *string `json:"port"`
	Forwarded    []claim `json:"forwarded"`
	ForwardedOut int     `json:"forwarded_left_out,omitempty"`
}

// What the server says of the connection: the scheme, and each of the
// variables request-data names there, with its state.
type connection struct {
	Scheme            string             `json:"scheme"`
	SchemeFrom        *string            `json:"scheme_from"`
	ClientCertificate *string            `json:"client_certificate"`
	Variables         map[string]connVar `json:"variables"`
	Notes             []string           `json:"notes"`
}

type connVar struct {
	Value   *string `json:"value"`
	State   string  `json:"state"`
	Meaning string  `json:"meaning"`
}

var connectionMeanings = map[string]string{
	"HTTPS":             "Set to on when the request came over TLS.",
	"REQUEST_SCHEME":    "http or https: how the client reached the server.",
	"SSL_PROTOCOL":      "The TLS version of the connection, such as TLSv1.3.",
	"SSL_CIPHER":        "The cipher suite of the connection.",
	"SSL_TLS_SNI":       "The host name the client asked for in the TLS handshake (SNI).",
	"SSL_CLIENT_VERIFY": "Whether a client certificate came and passed.",
	"SSL_CLIENT_CERT":   "The client's certificate, PEM-encoded.",
}

func connect(v map[string]string, r *http.Request) connection {
	c := connection{Scheme: "http", Variables: map[string]connVar{},
		Notes: []string{}}
	for name, meaning := range connectionMeanings {
		x := connVar{State: "absent", Meaning: meaning}
		if value, ok := v[name]; ok {
			x.Value, x.State = &value, "present"
			if value == "" {
				x.State = "empty"
			}
		}
		c.Variables[name] = x
	}
	from := ""
	if strings.EqualFold(v["HTTPS"], "on") || r.TLS != nil {
		c.Scheme, from = "https", "HTTPS"
	} else if s := v["REQUEST_SCHEME"]; s == "http" || s == "https" {
		c.Scheme, from = s, "REQUEST_SCHEME"
	}
	if from != "" {
		c.SchemeFrom = &from
	}
	if verify, ok := v["SSL_CLIENT_VERIFY"]; ok {
		came := "failed"
		switch verify {
		case "NONE":
			came = "none"
		case "SUCCESS":
			came = "verified"
		}
		c.ClientCertificate = &came
	}
	return c
}

// The request as CGI variables: what net/http parsed, with the server's
// own parameters behind FastCGI.
func variables(r *http.Request) map[string]string {
	v := map[string]string{}
	if env := fcgi.ProcessEnv(r); env != nil {
		for k, x := range env {
			v[k] = x
		}
	} else {
		v["SERVER_SOFTWARE"] = "Go net/http " + runtime.Version()
		host, port, err := net.SplitHostPort(r.Host)
		if err != nil {
			host = r.Host
		}
		v["SERVER_NAME"] = host
		if a, ok := r.Context().Value(http.LocalAddrContextKey).(net.Addr); ok {
			if h, p, err := net.SplitHostPort(a.String()); err == nil {
				v["SERVER_ADDR"], port = h, p
			}
		}
		v["SERVER_PORT"] = port
	}
	if n := r.Header.Get("Content-Length"); n != "" {
		v["CONTENT_LENGTH"] = n
	} else if r.ContentLength > 0 {
		v["CONTENT_LENGTH"] = strconv.FormatInt(r.ContentLength, 10)
	}
	if t := r.Header.Get("Content-Type"); t != "" {
		v["CONTENT_TYPE"] = t
	}
	v["QUERY_STRING"] = r.URL.RawQuery
	v["REQUEST_METHOD"] = r.Method
	v["SCRIPT_NAME"] = r.URL.Path
	v["SERVER_PROTOCOL"] = r.Proto
	v["REQUEST_URI"] = r.URL.RequestURI()
	if host, port, err := net.SplitHostPort(r.RemoteAddr); err == nil {
		v["REMOTE_ADDR"], v["REMOTE_PORT"] = host, port
	}
	return v
}

// Text as JSON can hold it, and its bytes in base64 when they are not
// UTF-8 (encoding/json puts U+FFFD in their place).
func utf8OrBase64(s string) string {
	if utf8.ValidString(s) {
		return ""
	}
	return base64.StdEncoding.EncodeToString([]byte(s))
}

func unhex(c byte) (byte, bool) {
	switch {
	case c >= '0' && c <= '9':
		return c - '0', true
	case c >= 'a' && c <= 'f':
		return c - 'a' + 10, true
	case c >= 'A' && c <= 'F':
		return c - 'A' + 10, true
	}
	return 0, false
}

// Form-decoded s ('+' a space, %XX a byte), and whether a '%' came
// without two hex digits (left as it is). url.QueryUnescape would refuse
// such a field whole.
func formDecode(s string, plus bool) (string, bool) {
	if strings.IndexByte(s, '%') < 0 && (!plus || strings.IndexByte(s, '+') < 0) {
		return s, false
	}
	var b strings.Builder
	bad := false
	for i := 0; i < len(s); i++ {
		c := s[i]
		switch {
		case c == '+' && plus:
			b.WriteByte(' ')
		case c == '%':
			if i+2 < len(s) {
				hi, ok1 := unhex(s[i+1])
				lo, ok2 := unhex(s[i+2])
				if ok1 && ok2 {
					b.WriteByte(hi<<4 | lo)
					i += 2
					continue
				}
			}
			bad = true
			b.WriteByte(c)
		default:
			b.WriteByte(c)
		}
	}
	return b.String(), bad
}

// The fields of q, split at '&' and then at the first '='.
func fields(q string, rows int) ([]field, int) {
	out, left := []field{}, 0
	if q == "" {
		return out, 0
	}
	for _, raw := range strings.Split(q, "&") {
		if len(out) == rows {
			left++
			continue
		}
		name, value, eq := strings.Cut(raw, "=")
		f := field{Raw: raw}
		var bad1, bad2 bool
		f.Name, bad1 = formDecode(name, true)
		if eq {
			v, bad := formDecode(value, true)
			f.Value, bad2 = &v, bad
		}
		f.Malformed = bad1 || bad2
		out = append(out, f)
	}
	return out, left
}

func cookies(h string, d *description) {
	d.Cookies = []cookie{}
	for _, pair := range strings.Split(h, ";") {
		pair = strings.TrimSpace(pair)
		if pair == "" {
			continue
		}
		if len(d.Cookies) == maxCookies {
			d.CookiesOut++
			continue
		}
		var c cookie
		if name, value, eq := strings.Cut(pair, "="); eq {
			name = strings.TrimSpace(name)
			c.Name, c.Value = &name, strings.TrimSpace(value)
		} else {
			c.Value = pair
		}
		if dec, bad := formDecode(c.Value, false); !bad {
			c.Decoded = &dec
		}
		d.Cookies = append(d.Cookies, c)
	}
}

// The body: its first bytes shown, the rest read and counted.
func readBody(r *http.Request, v map[string]string, d *description) {
	b := &d.Body
	b.Notes, b.Form = []string{}, nil
	kept, _ := io.ReadAll(io.LimitReader(r.Body, bodyShown))
	rest, _ := io.Copy(io.Discard, r.Body)
	b.Length = uint64(len(kept)) + uint64(rest)
	b.Truncated = rest > 0
	b.ContentLength = json.RawMessage("null")
	if n, ok := v["CONTENT_LENGTH"]; ok && digits(n) && len(n) <= 64 {
		n = strings.TrimLeft(n, "0")
		if n == "" {
			n = "0"
		}
		b.ContentLength = json.RawMessage(n)
	}
	if t, ok := v["CONTENT_TYPE"]; ok {
		b.ContentType = &t
	}
	s := string(kept)
	if utf8.Valid(kept) {
		b.Text = &s
	} else {
		e := base64.StdEncoding.EncodeToString(kept)
		b.Base64 = &e
	}
	if b.Truncated {
		b.Notes = append(b.Notes, "The first "+strconv.Itoa(len(kept))+" bytes are shown.")
	}
	if b.ContentType == nil {
		return
	}
	t, params, err := mime.ParseMediaType(*b.ContentType)
	switch {
	case err != nil:
	case t == "application/x-www-form-urlencoded":
		b.Form, b.FormOut = fields(s, maxForm)
	case t == "multipart/form-data" && params["boundary"] != "":
		parts(kept, params["boundary"], b)
	}
}

func parts(kept []byte, boundary string, b *body) {
	m := multipart.NewReader(bytes.NewReader(kept), boundary)
	b.Parts = []part{}
	for {
		p, err := m.NextRawPart()
		if err != nil {
			if err != io.EOF {
				b.Notes = append(b.Notes, "The body ends before its closing boundary.")
			}
			return
		}
		if len(b.Parts) == maxParts {
			b.PartsOut++
			io.Copy(io.Discard, p)
			continue
		}
		x := part{Name: p.FormName()}
		if f := p.FileName(); f != "" {
			x.Filename = &f
		}
		if t := p.Header.Get(textproto.CanonicalMIMEHeaderKey("Content-Type")); t != "" {
			x.ContentType = &t
		}
		shown, _ := io.ReadAll(io.LimitReader(p, partShown))
		more, _ := io.Copy(io.Discard, p)
		x.Size, x.Truncated = int64(len(shown))+more, more > 0
		if utf8.Valid(shown) {
			s := string(shown)
			x.Text = &s
		} else {
			e := base64.StdEncoding.EncodeToString(shown)
			x.Base64 = &e
		}
		b.Parts = append(b.Parts, x)
	}
}

// The addresses that Forwarded (its for=), X-Forwarded-For and X-Real-IP
// claim, in that order.
func claims(r *http.Request, c *client) {
	c.Forwarded = []claim{}
	add := func(h, a string) {
		if len(c.Forwarded) == maxClaims {
			c.ForwardedOut++
			return
		}
		c.Forwarded = append(c.Forwarded, claim{h, a})
	}
	for _, line := range r.Header.Values("Forwarded") {
		for _, elem := range strings.Split(line, ",") {
			for _, pair := range strings.Split(elem, ";") {
				k, v, _ := strings.Cut(strings.TrimSpace(pair), "=")
				if strings.EqualFold(k, "for") {
					add("Forwarded", strings.Trim(v, "\""))
				}
			}
		}
	}
	for _, line := range r.Header.Values("X-Forwarded-For") {
		for _, a := range strings.Split(line, ",") {
			if a = strings.TrimSpace(a); a != "" {
				add("X-Forwarded-For", a)
			}
		}
	}
	if a := strings.TrimSpace(r.Header.Get("X-Real-IP")); a != "" {
		add("X-Real-IP", a)
	}
}

func describe(r *http.Request) *description {
	v := variables(r)
	d := &description{}
	readBody(r, v, d)

	for _, info := range metas {
		m := meta{name: info.name, Requirement: string(info.requirement), Meaning: info.meaning}
		value, set := v[info.name]
		var reason string
		switch {
		case set:
			m.Value, m.ValueBase64 = &value, utf8OrBase64(value)
			m.State = "present"
			if value == "" {
				m.State = "empty"
			}
			if info.check != nil {
				m.Valid, reason = info.check(value, d)
			}
		case info.name == "CONTENT_LENGTH" && d.Body.Length > 0:
			m.Valid, reason = &no, "A body of "+strconv.FormatUint(d.Body.Length, 10)+" bytes came without it."
		case info.name == "CONTENT_TYPE" && d.Body.Length > 0:
			reason = "A body came without a type: the server must pass one when the client sent a Content-Type."
		case info.name == "QUERY_STRING":
			m.Valid, reason = &no, "The server must set it, empty when the URL has no query."
		case info.name == "REMOTE_HOST":
			reason = "The server should set it, to the client's host name or else its address."
		case info.requirement == "must":
			m.Valid, reason = &no, "The server must set it."
		}
		if info.name == "AUTH_TYPE" && !set && v["REMOTE_USER"] != "" {
			m.Valid, reason = &no, "REMOTE_USER is set, so the request was authenticated and this must say how."
		}
		if info.name == "REMOTE_USER" && !set && v["AUTH_TYPE"] != "" {
			m.Valid, reason = &no, "AUTH_TYPE is set, so this must name the user."
		}
		if m.State == "" {
			m.State = "absent"
		}
		if reason != "" {
			m.Reason = &reason
		}
		d.Meta = append(d.Meta, m)
	}

	// net/http takes Host out of the headers.
	headers := r.Header.Clone()
	if r.Host != "" {
		headers.Set("Host", r.Host)
	}
	names := make([]string, 0, len(headers))
	for name := range headers {
		names = append(names, name)
	}
	sort.Strings(names)
	d.Headers = []header{}
	for _, name := range names {
		for _, value := range headers[name] {
			if len(d.Headers) == maxHeaders {
				d.HeadersOut++
				continue
			}
			h := header{Name: name, Variable: "HTTP_" + strings.ToUpper(strings.ReplaceAll(name, "-", "_")),
				Value: value, ValueBase64: utf8OrBase64(value)}
			if h.Variable == "HTTP_PROXY" {
				h.Warning = "Any client can send a Proxy header; a program that takes HTTP_PROXY for its proxy is open to it (httpoxy)."
			}
			d.Headers = append(d.Headers, h)
		}
	}

	known := map[string]bool{}
	for _, info := range metas {
		known[info.name] = true
	}
	names = names[:0]
	for k := range v {
		if !known[k] {
			names = append(names, k)
		}
	}
	sort.Strings(names)
	d.Other = []other{}
	for _, k := range names {
		if len(d.Other) == maxOther {
			d.OtherOut++
			continue
		}
		o := other{Variable: k, Value: v[k], ValueBase64: utf8OrBase64(v[k])}
		if m, ok := meanings[k]; ok {
			o.Meaning = &m
		}
		d.Other = append(d.Other, o)
	}

	d.Query.Raw = r.URL.RawQuery
	d.Query.Fields, d.Query.FieldsOut = fields(r.URL.RawQuery, maxFields)
	cookie := strings.Join(r.Header.Values("Cookie"), "; ")
	cookies(cookie, d)
	d.SessionEnded = strings.Contains(cookie, "destroyed")

	if a, ok := v["REMOTE_ADDR"]; ok {
		d.Client.Address = &a
	}
	if p, ok := v["REMOTE_PORT"]; ok {
		d.Client.Port = &p
	}
	claims(r, &d.Client)
	d.Connection = connect(v, r)
	return d
}

// JSON as request-data writes it: "<", ">" and "&" as they are.
func encode(b *bytes.Buffer, x any) error {
	e := json.NewEncoder(b)
	e.SetEscapeHTML(false)
	if err := e.Encode(x); err != nil {
		return err
	}
	b.Truncate(b.Len() - 1) // the encoder's line feed
	return nil
}

// The answer is made whole first, so that it goes out with its length in
// one write, as request-data's does.
func handle(w http.ResponseWriter, r *http.Request) {
	var b bytes.Buffer
	if err := encode(&b, describe(r)); err != nil {
		http.Error(w, err.Error(), http.StatusInternalServerError)
		return
	}
	b.WriteByte('\n')
	w.Header().Set("Cache-Control", "no-cache")
	w.Header().Set("Content-Type", "application/json")
	w.Header().Set("Content-Length", strconv.Itoa(b.Len()))
	w.Write(b.Bytes())
}

func main() {
	addr := flag.String("http", "", "serve HTTP on this address")
	responder := flag.Bool("fcgi", false, "answer FastCGI on standard input")
	flag.Parse()
	h := http.HandlerFunc(handle)
	switch {
	case *addr != "":
		log.Fatal(http.ListenAndServe(*addr, h))
	case *responder:
		log.Fatal(fcgi.Serve(nil, h))
	default:
		log.Fatal("give -http ADDRESS or -fcgi")
	}
}
