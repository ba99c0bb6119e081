package main

import (
	"fmt"
	"io"
	"net"
	"net/http"
	"sort"
	"strings"
	"sync"
	"time"
)

// faults holds the slow-server and hung-peer switches: a delay before every answer and the
// addresses whose requests are read but never answered.
type faults struct {
	mu      sync.Mutex
	latency time.Duration
	hung    map[string]bool // an IP (every port) or IP:port
	release chan struct{}   // closed and replaced whenever a hang is lifted
	held    int             // requests held by a hang now
}

func newFaults() *faults {
	return &faults{hung: map[string]bool{}, release: make(chan struct{})}
}

// normalAddr gives an address as the hang set keys it: an IP alone or IP:port, IPv6 bracketed.
func normalAddr(s string) (string, error) {
	s = strings.TrimSpace(s)
	if ip := net.ParseIP(strings.Trim(s, "[]")); ip != nil {
		return ip.String(), nil
	}
	h, p, err := net.SplitHostPort(s)
	if err != nil {
		return "", fmt.Errorf("address %q: want IP or IP:port", s)
	}
	ip := net.ParseIP(h)
	if ip == nil {
		return "", fmt.Errorf("address %q: want IP or IP:port", s)
	}
	return net.JoinHostPort(ip.String(), p), nil
}

// setHang turns the hang of the listed addresses (comma-separated) on or off.
func (f *faults) setHang(list string, on bool) error {
	var addrs []string
	for _, a := range strings.Split(list, ",") {
		if strings.TrimSpace(a) == "" {
			continue
		}
		n, err := normalAddr(a)
		if err != nil {
			return err
		}
		addrs = append(addrs, n)
	}
	f.mu.Lock()
	defer f.mu.Unlock()
	lifted := false
	for _, a := range addrs {
		if on {
			f.hung[a] = true
		} else if f.hung[a] {
			delete(f.hung, a)
			lifted = true
		}
	}
	if lifted {
		close(f.release)
		f.release = make(chan struct{})
	}
	return nil
}

// clearHangs lifts every hang.
func (f *faults) clearHangs() {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.hung = map[string]bool{}
	close(f.release)
	f.release = make(chan struct{})
}

func (f *faults) setLatency(d time.Duration) {
	f.mu.Lock()
	f.latency = d
	f.mu.Unlock()
}

// hangs tells whether requests arriving at local address addr are held, and the channel closed
// when a hang is next lifted.
func (f *faults) hangs(addr net.Addr) (bool, <-chan struct{}) {
	f.mu.Lock()
	defer f.mu.Unlock()
	if addr == nil {
		return false, f.release
	}
	s := addr.String()
	if f.hung[s] {
		return true, f.release
	}
	if h, _, err := net.SplitHostPort(s); err == nil && f.hung[h] {
		return true, f.release
	}
	return false, f.release
}

// state is the answer of /control/faults: the latency and the hung addresses in order.
func (f *faults) state() string {
	f.mu.Lock()
	defer f.mu.Unlock()
	var addrs []string
	for a := range f.hung {
		addrs = append(addrs, a)
	}
	sort.Strings(addrs)
	return fmt.Sprintf("latency=%s hung=%s held=%d\n", f.latency, strings.Join(addrs, ","), f.held)
}

// wrap puts the switches in front of every route but /control/: a request to a hung address is
// read in full and then held without an answer until the client goes away or the hang is
// lifted (then it is served); any other request is served after the latency (not at all when
// the client goes away first).
func (f *faults) wrap(next http.Handler) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if strings.HasPrefix(r.URL.Path, "/control/") {
			next.ServeHTTP(w, r)
			return
		}
		local, _ := r.Context().Value(http.LocalAddrContextKey).(net.Addr)
		for {
			hung, release := f.hangs(local)
			if !hung {
				break
			}
			body, _ := io.ReadAll(r.Body)
			r.Body = io.NopCloser(strings.NewReader(string(body)))
			f.mu.Lock()
			f.held++
			f.mu.Unlock()
			select {
			case <-r.Context().Done():
			case <-release:
			}
			f.mu.Lock()
			f.held--
			f.mu.Unlock()
			if r.Context().Err() != nil {
				return
			}
		}
		f.mu.Lock()
		d := f.latency
		f.mu.Unlock()
		if d > 0 {
			t := time.NewTimer(d)
			defer t.Stop()
			select {
			case <-r.Context().Done():
				return
			case <-t.C:
			}
		}
		next.ServeHTTP(w, r)
	})
}

// controlFaults serves /control/latency, /control/hang and /control/faults.
func (f *faults) control(w http.ResponseWriter, r *http.Request) bool {
	switch r.URL.Path {
	case "/control/latency":
		d, err := time.ParseDuration(r.URL.Query().Get("d"))
		if err != nil || d < 0 {
			http.Error(w, "latency: want d=DURATION (for example 100ms, 0 to clear)", http.StatusBadRequest)
			return true
		}
		f.setLatency(d)
	case "/control/hang":
		q := r.URL.Query()
		if q.Get("all") == "0" {
			f.clearHangs()
		} else {
			on := q.Get("on") != "0"
			if err := f.setHang(q.Get("addr"), on); err != nil || q.Get("addr") == "" {
				http.Error(w, "hang: want addr=IP[:PORT][,...] and on=1 or on=0 (or all=0)", http.StatusBadRequest)
				return true
			}
		}
	case "/control/faults":
	default:
		return false
	}
	_, _ = io.WriteString(w, f.state())
	return true
}
